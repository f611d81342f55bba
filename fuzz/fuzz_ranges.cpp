// Range values against arbitrary file sizes: the input is eight bytes of size,
// then the value.

#include <cstddef>
#include <cstdint>

#include "invariants_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::abort_on(fuzz::check_ranges_input(fuzz::as_text(data, size)));
  return 0;
}
