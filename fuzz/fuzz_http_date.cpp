// Date header values, and arbitrary seconds to format.

#include <cstddef>
#include <cstdint>

#include "invariants_http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::abort_on(fuzz::check_http_date_input(fuzz::as_text(data, size)));
  return 0;
}
