#pragma once

#include <string>
#include <string_view>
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

// Field name -> list of values. Entries are kept sorted by canonical name,
// which is the order they go on the wire.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  // First value, or empty when the name is absent or has no values.
  std::string_view get(std::string_view name) const;
  // All values, or nullptr when the name is absent.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Empties the map; the dropped entries keep their storage for reuse, so a
  // map refilled for every request on a connection stops allocating.
  void clear();
  // Makes this map's entries equal to `other`'s, reusing this map's storage
  // (a reply's header snapshot, taken once per request).
  void copy_entries_from(const HeaderMap& other) { entries_ = other.entries_; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Appends "Name: value\r\n" for each value in name order. Names listed in
  // `withheld` (canonical form) are skipped, as are empty and non-token names.
  void write_to(std::string& out, const std::vector<std::string_view>& withheld = {}) const;

  // Writes one value the way the wire form wants it: CR/LF become spaces,
  // surrounding whitespace trimmed.
  static void append_wire_value(std::string& out, std::string_view value);

 private:
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name) {
    return const_cast<Entry*>(static_cast<const HeaderMap*>(this)->find(name));
  }
  Entry& emplace(std::string_view name);

  std::vector<Entry> entries_;
  std::vector<Entry> spare_;               // cleared entries, values emptied
  std::vector<std::string> spare_values_;  // their former values, for their storage
};

}  // namespace http
