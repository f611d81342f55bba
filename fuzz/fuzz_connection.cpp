// One whole connection per input: the client's bytes, how they are cut into
// writes, and when the client half-closes, closes or stops reading (see
// connection_driver.h for the input's form). The replies are checked
// against a client's model of HTTP/1.x framing.
#include <cstddef>
#include <cstdint>

#include "fuzz/connection_driver.h"
#include "fuzz/invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Set up once per process: the script folder, the route table, the loop.
  static fuzz::ConnectionDriver driver;
  fuzz::abort_on(driver.check(fuzz::as_text(data, size)));
  return 0;
}
