/*
 * Helpers for ASCII text and percent escapes: percent_encode escapes each byte its table does not
 * keep, and the optional percent_decode checks escapes_well_formed before decoding.
 */
#include "common/text.h"

namespace common {

std::string_view trim_sp_tab(std::string_view s) {
  while (!s.empty() && is_sp_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_sp_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte, HexCase hex_case) {
  // Byte 0x2F gives "%2F" with upper-case digits: high nibble first, then low.
  const std::string_view digits = hex_case == HexCase::upper ? kUpperHexDigits : kLowerHexDigits;
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string percent_encode(std::string_view text, const std::array<bool, 256>& keep,
                           HexCase hex_case) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // keep is indexed by the byte's unsigned value, so all 256 bytes have an entry.
    if (keep[c])
      out += static_cast<char>(c);
    else
      append_percent_escape(out, c, hex_case);
  }
  return out;
}

bool escapes_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Each '%' needs two hex digits after it: "%41" passes, while "%4" and "%%41" fail.
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string_view percent_decode(std::string_view text, std::string& storage) {
  // Without any '%' the input itself is returned and storage is untouched; otherwise the result
  // points into storage and lasts only as long as it does.
  if (text.find('%') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      storage.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      storage.push_back(text[i]);
    }
  }
  return storage;
}

std::optional<std::string> percent_decode(std::string_view text) {
  if (!escapes_well_formed(text)) return std::nullopt;
  std::string storage;
  return std::string(percent_decode(text, storage));
}

}  // namespace common
