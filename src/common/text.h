#pragma once

// Bytes and text: the small helpers every layer uses, in one place.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Optional whitespace around field values: space and tab.
inline bool is_sp_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// Whitespace around list elements and header values: space, tab, CR, LF.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Without leading and trailing space, tab, CR and LF. Inline: a Range value
// of many elements trims three times per element.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
// Without leading and trailing space and tab.
std::string_view trim_sp_tab(std::string_view s);

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c & ~0x20) : c;
}
std::string ascii_lower(std::string_view s);

// Equal when compared without regard to ASCII letter case: the one such
// comparison, for field names and every other case-blind word. Inline: the
// reply header map compares names with it on every look-up.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit of either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// What C's isspace() says in the C locale: space, tab, LF, VT, FF, CR.
inline bool is_c_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// "%" followed by the byte in two hexadecimal digits of the given case.
enum class HexCase { upper, lower };
void append_percent_escape(std::string& out, unsigned char byte, HexCase hex_case);
// Every byte outside `keep` as a "%" escape.
std::string percent_encode(std::string_view text, const std::array<bool, 256>& keep,
                           HexCase hex_case);

// Whether every "%" in s starts a "%" HEXDIG HEXDIG escape.
bool escapes_well_formed(std::string_view s);
// Each "%XX" (either case) becomes that byte, nothing else changes; nothing
// when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);
// The same for text known to be well formed, viewing it when it holds no
// escape (else decoding into `storage`).
std::string_view percent_decode(std::string_view text, std::string& storage);

// Decimal digits (after a "+" when `plus` allows one) whose value fits in a
// signed 64-bit integer; nothing for anything else, the empty text included.
// Inline: a Range value of many elements parses one or two per element.
inline std::optional<std::int64_t> parse_decimal(std::string_view s, bool plus = false) {
  if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<unsigned char>(c - '0');
    if (digit > 9) return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

// The number of decimal digits of v, a sign counted. Inline: many-range
// replies count the digits of every offset twice.
inline int decimal_digits(std::int64_t v) {
  if (v < 0) {
    int n = 2;
    while (v <= -10) {
      v /= 10;
      ++n;
    }
    return n;
  }
  // A guess from the bit width and one comparison, not a division per digit.
  static constexpr std::array<std::uint64_t, 19> kPowers = [] {
    std::array<std::uint64_t, 19> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  const auto u = static_cast<std::uint64_t>(v) | 1;
  const int guess = (static_cast<int>(std::bit_width(u)) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return guess + (u >= kPowers[static_cast<std::size_t>(guess)] ? 1 : 0);
}

}  // namespace common
