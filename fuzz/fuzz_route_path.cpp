// Request paths: cleaning, re-encoding, script names and redirects.

#include <cstddef>
#include <cstdint>

#include "invariants_route_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::abort_on(fuzz::check_route_path_input(fuzz::as_text(data, size)));
  return 0;
}
