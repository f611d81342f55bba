#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Token characters of a field name, method or media type: letters, digits
// and !#$%&'*+-.^_`|~. The one table of them; the request parser builds its
// byte classes from it.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
inline bool is_token_char(unsigned char c) {
  return kTokenChars[c];
}
bool is_token(std::string_view s);

// "content-length" -> "Content-Length", "ETag" -> "Etag". Names holding a
// non-token byte are returned unchanged so they can still be matched exactly.
std::string canonical_header_key(std::string_view name);

// Whether two field names have the same canonical form: token names compare
// without regard to ASCII case, names holding any other byte only exactly.
bool field_name_equals(std::string_view a, std::string_view b);

// Field name -> list of values. Entries are kept sorted by canonical name,
// which is the order they go on the wire. Names and values live in one byte
// buffer and the fields are plain offsets into it, so a map refilled for every
// request on a connection, or copied once per reply, stops allocating.
class HeaderMap {
 public:
  // First value, or empty when the name is absent.
  std::string_view get(std::string_view name) const;
  // First value, or nothing when the name is absent: one look-up for both.
  std::optional<std::string_view> first(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Empties the map, keeping its storage for the next request.
  void clear();
  // Makes this map's entries equal to `other`'s, reusing this map's storage
  // (a reply's header snapshot, taken once per request).
  void copy_entries_from(const HeaderMap& other);

  bool empty() const { return fields_.empty(); }

  // Appends "Name: value\r\n" for each value in name order. Names listed in
  // `withheld` (canonical form) are skipped, as are empty and non-token names.
  // CR and LF in a value become spaces, and surrounding whitespace is trimmed.
  void write_to(std::string& out, const std::vector<std::string_view>& withheld = {}) const;

 private:
  // One value of one name: offsets into bytes_.
  struct Field {
    const char* fixed;    // a name of the server's own, in static storage; else null
    std::size_t name_at;  // where the name is in bytes_ when it is not fixed
    std::size_t value_at;
    std::uint32_t name_len;
    std::uint32_t value_len;
    bool token;  // the name may go on the wire
  };

  std::string_view name_of(const Field& f) const {
    return {f.fixed != nullptr ? f.fixed : bytes_.data() + f.name_at, f.name_len};
  }
  static bool same_slot(const Field& a, const Field& b) {
    return a.fixed == b.fixed && a.name_at == b.name_at;
  }
  std::string_view value_of(const Field& f) const {
    return {bytes_.data() + f.value_at, f.value_len};
  }
  // The fields holding the name: [first, last). The values of one name
  // share the name's bytes, so they are told apart by where those are.
  std::pair<std::size_t, std::size_t> range(std::string_view name) const;
  // Where a new canonical name goes in name order.
  std::size_t insert_point(std::string_view key) const;
  // Stores a value, and the name's canonical form unless `same` is a field
  // of the name already stored.
  Field make_field(std::string_view name, std::string_view value, const Field* same);

  std::string bytes_;
  std::vector<Field> fields_;
};

}  // namespace http
