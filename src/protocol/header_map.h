#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Token characters of a field name or method: letters, digits and !#$%&'*+-.^_`|~
bool is_token_char(unsigned char c);
bool is_token(std::string_view s);

// "content-length" -> "Content-Length", "ETag" -> "Etag". Names holding a
// non-token byte are returned unchanged so they can still be matched exactly.
std::string canonical_header_key(std::string_view name);

// Whether two field names have the same canonical form: token names compare
// without regard to ASCII case, names holding any other byte only exactly.
bool field_name_equals(std::string_view a, std::string_view b);

namespace header_names {

// The names the server itself sets, in canonical form and name order: given
// exactly so, they are neither canonicalized nor copied, and stored fields of
// them are found by number. The number of a literal name is worked out where
// the map is called, at compile time.
inline constexpr std::string_view kFixed[] = {
    "Accept-Ranges",
    "Allow",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Date",
    "Etag",
    "Last-Modified",
    "Location",
    "Transfer-Encoding",
    "X-Content-Type-Options",
};
static_assert(std::size(kFixed) <= 32, "one bit per name in HeaderMap::fixed_present_");
constexpr bool in_name_order() {
  for (std::size_t i = 1; i < std::size(kFixed); ++i)
    if (!(kFixed[i - 1] < kFixed[i])) return false;
  return true;
}
static_assert(in_name_order(), "the numbers of the names give their wire order");

// The number of `name` among kFixed, spelled exactly so, else -1.
constexpr int fixed_index(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kFixed)); ++i)
    if (kFixed[i] == name) return i;
  return -1;
}

}  // namespace header_names

// Field name -> list of values. Entries are kept sorted by canonical name,
// which is the order they go on the wire. Names and values live in one byte
// buffer and the fields are plain offsets into it, so a map refilled for every
// request on a connection, or copied once per reply, stops allocating.
class HeaderMap {
 public:
  // First value, or empty when the name is absent.
  std::string_view get(std::string_view name) const {
    return get_at(header_names::fixed_index(name), name);
  }
  // A copy of all values, or nullopt when the name is absent.
  std::optional<std::vector<std::string>> values(std::string_view name) const;
  bool has(std::string_view name) const { return has_at(header_names::fixed_index(name), name); }
  void set(std::string_view name, std::string_view value) {
    set_at(header_names::fixed_index(name), name, value);
  }
  void add(std::string_view name, std::string_view value) {
    add_at(header_names::fixed_index(name), name, value);
  }
  void remove(std::string_view name) { remove_at(header_names::fixed_index(name), name); }
  // Empties the map, keeping its storage for the next request.
  void clear();
  // Makes this map's entries equal to `other`'s, reusing this map's storage
  // (a reply's header snapshot, taken once per request).
  void copy_entries_from(const HeaderMap& other);

  bool empty() const { return fields_.empty(); }
  // The number of distinct names.
  std::size_t size() const;

  // Appends "Name: value\r\n" for each value in name order. Names listed in
  // `withheld` (canonical form) are skipped, as are empty and non-token names.
  void write_to(std::string& out, const std::vector<std::string_view>& withheld = {}) const;

  // Writes one value the way the wire form wants it: CR/LF become spaces,
  // surrounding whitespace trimmed.
  static void append_wire_value(std::string& out, std::string_view value);

 private:
  // One value of one name: offsets into bytes_.
  struct Field {
    const char* fixed;    // a name of the server's own, in static storage; else null
    std::size_t name_at;  // where the name is in bytes_ when it is not fixed
    std::size_t value_at;
    std::uint32_t name_len;
    std::uint32_t value_len;
    bool token;            // the name may go on the wire
    std::int8_t fixed_id;  // which of the server's own names it is, else -1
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
  // The operations on `name`, whose number among the server's own names is
  // `id` (-1 for another name).
  std::string_view get_at(int id, std::string_view name) const;
  bool has_at(int id, std::string_view name) const;
  void set_at(int id, std::string_view name, std::string_view value);
  void add_at(int id, std::string_view name, std::string_view value);
  void remove_at(int id, std::string_view name);
  // The fields holding the name: [first, last). The values of one name
  // share the name's bytes, so they are told apart by where those are.
  std::pair<std::size_t, std::size_t> range(int id, std::string_view name) const;
  // Where a new canonical name goes in name order.
  std::size_t insert_point(const Field& f) const;
  // Stores a value, and the name's canonical form unless `same` is a field
  // of the name already stored.
  Field make_field(int id, std::string_view name, std::string_view value, const Field* same);

  std::string bytes_;
  std::vector<Field> fields_;
  // One bit per name of the server's own that is present: a reply asks after
  // a dozen of them, mostly absent, and these answer without a scan.
  std::uint32_t fixed_present_ = 0;
};

}  // namespace http
