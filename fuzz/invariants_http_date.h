#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "invariants.h"
#include "protocol/http_date.h"

namespace fuzz {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span that four year
// digits can show; format_http_date clamps to it.
constexpr std::int64_t kFirstFormattable = -62167219200;
constexpr std::int64_t kLastFormattable = 253402300799;

// A second must come back from its own formatted text.
inline std::string formatted_date_violation(std::int64_t sec) {
  const std::string text = http::format_http_date(sec);
  const std::string where = "format_http_date(" + std::to_string(sec) + ") = " + printable(text);
  if (text.size() != http::kHttpDateLength) return where + " is not 29 characters";
  char buffer[http::kHttpDateLength];
  http::format_http_date(sec, buffer);
  if (std::string_view(buffer, sizeof buffer) != text) {
    return where + " differs from the buffer form " + printable({buffer, sizeof buffer});
  }
  const std::int64_t shown = std::clamp(sec, kFirstFormattable, kLastFormattable);
  const std::optional<std::int64_t> back = http::parse_http_date(text);
  if (back != shown) {
    return where + " parses back to " + (back ? std::to_string(*back) : "nothing") + ", not " +
           std::to_string(shown);
  }
  return {};
}

// The text is any date header value; the first eight bytes, when there are
// that many, also serve as a second to format.
inline std::string check_http_date_input(std::string_view data) {
  if (const std::optional<std::int64_t> parsed = http::parse_http_date(data)) {
    if (*parsed < kFirstFormattable || *parsed > kLastFormattable) {
      return printable(data) + " parses to " + std::to_string(*parsed) +
             ", beyond four year digits";
    }
    if (std::string problem = formatted_date_violation(*parsed); !problem.empty()) {
      return printable(data) + " parses, but " + problem;
    }
  }
  if (data.size() >= 8) {
    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = raw << 8 | static_cast<unsigned char>(data[i]);
    return formatted_date_violation(static_cast<std::int64_t>(raw));
  }
  return {};
}

}  // namespace fuzz
