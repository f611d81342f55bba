#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/host_media_types.h"

namespace http {

// The extension of a script name, dot included: "archive.tar.gz" -> ".gz",
// "name." -> ".", ".bashrc" -> ".bashrc". Empty when the last path element
// (after '/' or '\\') holds no dot. The result views `script_name`.
std::string_view file_extension(std::string_view script_name);

// Lower-cases text for case-insensitive extension matching. Pure ASCII maps
// only A-Z; otherwise the text is read as UTF-8 and each code point gets its
// simple (one code point to one) lower-case mapping from the Unicode
// Character Database, so KELVIN SIGN becomes "k" and Cherokee, Deseret or
// Roman numerals lower-case too. Bytes that are not valid UTF-8 and code
// points without a mapping are copied unchanged.
std::string lower_case_text(std::string_view text);

// A parsed media type: "type" or "type/subtype" in lower case, and its
// parameters with lower-case names and unquoted values, in source order.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view lower_name) const;
};

// Reads `token ["/" token] *(OWS ";" OWS name "=" (token / quoted-string))`,
// with optional whitespace around the whole value. A repeated parameter name
// (compared without case) makes the value unreadable.
std::optional<MediaType> parse_media_type(std::string_view value);

// "type/subtype; name=value; ..." with parameters sorted by name; values that
// are not tokens are written as quoted strings.
std::string format_media_type(const MediaType& media_type);

// Extension (with its dot) -> media type, from the built-in entries followed by
// the host's table. Immutable once built, so concurrent lookups are safe.
class ExtensionTable {
 public:
  // The built-in entries, then the host's entries in their order under the
  // host-entry rules; no host entries leave the built-ins only.
  static ExtensionTable build(const std::vector<common::HostMediaType>& host_entries);

  // Exact spelling first, then the lower-case form. The view stays valid for
  // the lifetime of the table.
  std::optional<std::string_view> lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void put(std::string_view ext, std::string_view type);
  void apply_host_entry(std::string_view ext, std::string_view value);

  Map exact_;
  Map lower_;
};

// Process-wide lookup. The table is built with the host's entries on the
// first call (other first callers wait) and never changes afterwards.
std::optional<std::string_view> content_type_for_extension(std::string_view ext);

}  // namespace http
