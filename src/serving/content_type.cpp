/*
 * Maps a script's extension to a Content-Type value. A built-in table is loaded first, then the
 * host's entries overlay it; host text types without a charset are parsed and reformatted with
 * utf-8 added. Every entry is stored under its exact spelling and under a Unicode lower-cased
 * form, and lookups try the exact spelling before the lower-cased one. The process-wide table is
 * built once, on first use, and never changes.
 */
#include "serving/content_type.h"

#include <algorithm>
#include <mutex>

#include "common/host_media_types.h"
#include "common/text.h"
#include "protocol/header_map.h"
#include "serving/unicode_lower.h"

namespace http {

namespace {

// These entries are put first, so a host entry for the same extension replaces them.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  // cont checks bounds, so a sequence cut off by the end of the text decodes as invalid.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b0 = byte(i);
  // Lead bytes below 0xC2 could only start overlong forms, so they fall through to 0. Example: C3
  // A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char b1 = byte(i + 1);
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;  // overlong, surrogate
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char b1 = byte(i + 1);
    // F0 with a second byte below 0x90 would be overlong; F4 with one at 0x90 or above passes
    // U+10FFFF.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
          (char32_t(byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// The inverse of decode_utf8; the sequence length follows the code point's range, so 0xE9 becomes
// C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

using common::ascii_lower;

// Cursor over a media-type value; each read_* consumes on success only.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  void skip_ows() {
    while (pos < s.size() && common::is_sp_or_tab(s[pos])) ++pos;
  }
  // An empty run fails and leaves pos where it was.
  std::optional<std::string_view> read_token() {
    std::size_t start = pos;
    while (pos < s.size() && is_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
    return s.substr(start, pos - start);
  }
  // Callers call this only when pos is at a quote. A backslash takes the next byte literally, but
  // controls other than tab, and DEL, are rejected even when escaped. Example: "a\"b" yields a"b.
  std::optional<std::string> read_quoted() {
    std::size_t p = pos + 1;  // past the opening quote
    std::string value;
    while (p < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        pos = p + 1;
        return value;
      }
      if (c == '\\') {
        if (++p == s.size()) return std::nullopt;
        c = static_cast<unsigned char>(s[p]);
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
      value.push_back(static_cast<char>(c));
      ++p;
    }
    return std::nullopt;  // unterminated
  }
};

}  // namespace

// The scan runs from the end and stops at the first separator, so a dot in a folder name is never
// taken.
std::string_view file_extension(std::string_view script_name) {
  for (std::size_t i = script_name.size(); i-- > 0;) {
    char c = script_name[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return script_name.substr(i);
  }
  return {};
}

std::string lower_case_text(std::string_view text) {
  // Pure ASCII takes the plain A-Z mapping without decoding.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    // decode_utf8 returns 0 for single ASCII bytes as well, and ascii_lower leaves stray high
    // bytes unchanged.
    if (len == 0) {
      // ASCII, or a byte that is not valid UTF-8 and stays as it is.
      out.push_back(ascii_lower(text[i]));
      ++i;
      continue;
    }
    char32_t lower = simple_lower_case(cp);
    // An unchanged code point is copied as its original bytes, not re-encoded.
    if (lower == cp)
      out.append(text.substr(i, len));
    else
      append_utf8(out, lower);
    i += len;
  }
  return out;
}

// Names are compared exactly, so callers pass a lower-case name.
const std::string* MediaType::param(std::string_view lower_name) const {
  for (const auto& [name, value] : params)
    if (name == lower_name) return &value;
  return nullptr;
}

std::optional<MediaType> parse_media_type(std::string_view value) {
  Reader r{value};
  r.skip_ows();
  MediaType mt;
  auto type = r.read_token();
  if (!type) return std::nullopt;
  // The subtype is optional, so a bare "text" parses.
  mt.type = ascii_lower(*type);
  if (r.peek('/')) {
    ++r.pos;
    auto subtype = r.read_token();
    if (!subtype) return std::nullopt;
    mt.type += '/';
    mt.type += ascii_lower(*subtype);
  }
  for (;;) {
    r.skip_ows();
    if (r.done()) break;
    // Anything other than ';' after the type or a parameter, such as a trailing comma, rejects the
    // whole value.
    if (!r.peek(';')) return std::nullopt;
    ++r.pos;
    r.skip_ows();
    auto name = r.read_token();
    if (!name || !r.peek('=')) return std::nullopt;
    ++r.pos;
    std::string param_value;
    if (r.peek('"')) {
      auto quoted = r.read_quoted();
      if (!quoted) return std::nullopt;
      param_value = std::move(*quoted);
    } else {
      auto token = r.read_token();
      if (!token) return std::nullopt;
      param_value = std::string(*token);
    }
    std::string lower_name = ascii_lower(*name);
    // Duplicates are found after lower-casing, so "a=1; A=2" is unreadable.
    if (mt.param(lower_name)) return std::nullopt;
    mt.params.emplace_back(std::move(lower_name), std::move(param_value));
  }
  return mt;
}

std::string format_media_type(const MediaType& media_type) {
  std::vector<std::pair<std::string, std::string_view>> params;
  for (const auto& [name, value] : media_type.params) params.emplace_back(ascii_lower(name), value);
  // Sorting pairs orders by name, then by value.
  std::sort(params.begin(), params.end());
  std::string out = ascii_lower(media_type.type);
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    out += '=';
    // Values that are not tokens are quoted, with quotes and backslashes escaped.
    if (is_token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Each extension goes into both maps, and a later put for the same key replaces the earlier one.
void ExtensionTable::put(std::string_view ext, std::string_view type) {
  exact_.insert_or_assign(std::string(ext), std::string(type));
  lower_.insert_or_assign(lower_case_text(ext), std::string(type));
}

void ExtensionTable::apply_host_entry(std::string_view ext, std::string_view value) {
  // Hosts often list scripts as plain text; that must not downgrade ".js".
  if (ext == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) return;

  // An unparseable host value is dropped, and any earlier entry stays.
  auto parsed = parse_media_type(value);
  if (!parsed) return;
  // The "text/" prefix is checked on the raw value with exact case. Reformatting lower-cases and
  // sorts the parameters, so "text/x-foo" is stored as "text/x-foo; charset=utf-8".
  if (value.substr(0, 5) == "text/" && !parsed->param("charset")) {
    parsed->params.emplace_back("charset", "utf-8");
    put(ext, format_media_type(*parsed));
    return;
  }
  // Every other parsed value is stored exactly as the host wrote it.
  put(ext, value);
}

ExtensionTable ExtensionTable::build(const std::vector<common::HostMediaType>& host_entries) {
  ExtensionTable table;
  for (const auto& [ext, type] : kBuiltIn) table.put(ext, type);
  for (const auto& [ext, type] : host_entries) table.apply_host_entry(ext, type);
  return table;
}

// Example: ".PNG" misses the exact map, then its lower-cased form ".png" finds image/png.
std::optional<std::string_view> ExtensionTable::lookup(std::string_view ext) const {
  if (ext.empty()) return std::nullopt;
  if (auto it = exact_.find(ext); it != exact_.end()) return std::string_view(it->second);
  if (auto it = lower_.find(lower_case_text(ext)); it != lower_.end())
    return std::string_view(it->second);
  return std::nullopt;
}

std::optional<std::string_view> content_type_for_extension(std::string_view ext) {
  static std::once_flag once;
  // Never destroyed: connection threads may still look types up while the
  // process exits.
  static const ExtensionTable* table = nullptr;
  // If the build throws, std::call_once leaves the flag unset, and the next caller tries again.
  std::call_once(
      once, [] { table = new ExtensionTable(ExtensionTable::build(common::host_media_types())); });
  return table->lookup(ext);
}

}  // namespace http
