#include "serving/unicode_lower.h"

#include <algorithm>

namespace http {

char32_t simple_lower_case(char32_t c) {
  const LowerCaseRange* begin = kLowerCaseRanges;
  const LowerCaseRange* end = kLowerCaseRanges + kLowerCaseRangeCount;
  // The last range that starts at or before c is the only one that can hold it.
  auto it = std::upper_bound(begin, end, c,
                             [](char32_t x, const LowerCaseRange& r) { return x < r.first; });
  if (it == begin) return c;
  const LowerCaseRange& r = *--it;
  char32_t offset = c - r.first;
  if (offset % r.step != 0 || offset / r.step >= r.count) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

}  // namespace http
