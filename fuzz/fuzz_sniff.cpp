// File heads whose type is guessed from their bytes.

#include <cstddef>
#include <cstdint>

#include "invariants_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::abort_on(fuzz::check_sniff_input(fuzz::as_text(data, size)));
  return 0;
}
