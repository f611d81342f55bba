#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// A run of code points that lower-case by the same offset: first,
// first + step, ... (count of them) map to themselves plus delta.
struct LowerCaseRange {
  char32_t first;
  std::uint16_t count;
  std::uint8_t step;  // 1, or 2 where upper and lower case alternate
  std::int32_t delta;
};

// The complete simple lower-case mapping of the Unicode Character Database,
// sorted by first code point with no overlaps. Generated into
// unicode_lower_table.cpp by tools/gen_unicode_lower.py.
extern const LowerCaseRange kLowerCaseRanges[];
extern const std::size_t kLowerCaseRangeCount;

// The simple (one code point to one) lower-case mapping of c; c itself when
// it has none.
char32_t simple_lower_case(char32_t c);

}  // namespace http
