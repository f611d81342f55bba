#include "protocol/header_map.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace http {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChars[c]) return false;
  return true;
}

bool field_name_equals(std::string_view a, std::string_view b) {
  // Names that differ in case are the same only when both are token names.
  return a == b || (common::iequals(a, b) && is_token(a));
}

namespace {

// Writes the canonical form of `name` to `out` (name.size() bytes): the
// first letter and each one after a '-' upper case, the rest lower case, or
// the name unchanged when it is not a token. Returns whether it is one.
bool canonicalize_into(char* out, std::string_view name) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_token_char(static_cast<unsigned char>(c))) {
      std::memcpy(out, name.data(), name.size());
      return false;
    }
    out[i] = upper ? common::ascii_upper(c) : common::ascii_lower(c);
    upper = c == '-';
  }
  return !name.empty();
}

}  // namespace

std::string canonical_header_key(std::string_view name) {
  std::string out(name.size(), '\0');
  canonicalize_into(out.data(), name);
  return out;
}

namespace {

// Whether a caller's name matches a stored canonical name: without regard
// to the case of letters for a token name, exactly for any other (no
// canonical form differs from a non-token name).
bool same_name(std::string_view stored, bool stored_token, std::string_view name) {
  return stored_token ? common::iequals(stored, name) : stored == name;
}

// The names the server itself sets, in canonical form: given exactly so,
// they are neither canonicalized nor copied.
const char* fixed_name(std::string_view name) {
  static constexpr std::string_view kFixed[] = {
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
  for (std::string_view k : kFixed)
    if (k.size() == name.size() && std::memcmp(k.data(), name.data(), k.size()) == 0)
      return k.data();
  return nullptr;
}

}  // namespace

std::pair<std::size_t, std::size_t> HeaderMap::range(std::string_view name) const {
  // Few names per reply: a scan that compares only names of the same length.
  const std::size_t n = fields_.size();
  std::size_t first = 0;
  while (first < n && !(fields_[first].name_len == name.size() &&
                        same_name(name_of(fields_[first]), fields_[first].token, name)))
    ++first;
  if (first == n) return {n, n};
  std::size_t last = first + 1;
  while (last < n && same_slot(fields_[last], fields_[first])) ++last;
  return {first, last};
}

std::size_t HeaderMap::insert_point(std::string_view key) const {
  std::size_t at = 0;
  while (at < fields_.size() && name_of(fields_[at]) < key) ++at;
  return at;
}

HeaderMap::Field HeaderMap::make_field(std::string_view name, std::string_view value,
                                       const Field* same) {
  // The value may be a view of this map's own bytes, which appending moves.
  std::string copy;
  if (!value.empty() && value.data() >= bytes_.data() &&
      value.data() < bytes_.data() + bytes_.size()) {
    copy.assign(value);
    value = copy;
  }
  Field f;
  if (same != nullptr) {
    // Another value of a stored name shares its bytes.
    f.fixed = same->fixed;
    f.name_at = same->name_at;
    f.name_len = same->name_len;
    f.token = same->token;
  } else if (const char* fixed = fixed_name(name)) {
    f.fixed = fixed;
    f.name_at = 0;
    f.name_len = static_cast<std::uint32_t>(name.size());
    f.token = true;
  } else {
    f.fixed = nullptr;
    f.name_at = bytes_.size();
    f.name_len = static_cast<std::uint32_t>(name.size());
    bytes_.resize(bytes_.size() + name.size());
    f.token = canonicalize_into(bytes_.data() + f.name_at, name);
  }
  f.value_at = bytes_.size();
  f.value_len = static_cast<std::uint32_t>(value.size());
  bytes_.append(value);
  return f;
}

std::string_view HeaderMap::get(std::string_view name) const {
  const auto [first, last] = range(name);
  return first == last ? std::string_view() : value_of(fields_[first]);
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  const auto [first, last] = range(name);
  if (first == last) return std::nullopt;
  return value_of(fields_[first]);
}

bool HeaderMap::has(std::string_view name) const {
  const auto [first, last] = range(name);
  return first != last;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  const auto [first, last] = range(name);
  if (first == last) {
    const Field f = make_field(name, value, nullptr);
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(insert_point(name_of(f))), f);
    return;
  }
  fields_[first] = make_field(name, value, &fields_[first]);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                fields_.begin() + static_cast<std::ptrdiff_t>(last));
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  const auto [first, last] = range(name);
  if (first == last) {
    const Field f = make_field(name, value, nullptr);
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(insert_point(name_of(f))), f);
    return;
  }
  const Field f = make_field(name, value, &fields_[first]);
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(last), f);
}

void HeaderMap::remove(std::string_view name) {
  const auto [first, last] = range(name);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first),
                fields_.begin() + static_cast<std::ptrdiff_t>(last));
}

void HeaderMap::clear() {
  // Keep enough for a typical head; a huge one should not pin its memory.
  constexpr std::size_t kMaxKeptBytes = 16 * 1024;
  constexpr std::size_t kMaxKeptFields = 256;
  fields_.clear();
  bytes_.clear();
  if (bytes_.capacity() > kMaxKeptBytes) std::string().swap(bytes_);
  if (fields_.capacity() > kMaxKeptFields) std::vector<Field>().swap(fields_);
}

void HeaderMap::copy_entries_from(const HeaderMap& other) {
  bytes_.assign(other.bytes_);
  fields_.assign(other.fields_.begin(), other.fields_.end());
}

namespace {

// One value the way the wire form wants it: CR/LF become spaces,
// surrounding whitespace trimmed.
void append_wire_value(std::string& out, std::string_view v) {
  v = common::trim(v);
  // Values without line breaks, the usual case, go out in one piece.
  if (std::memchr(v.data(), '\n', v.size()) == nullptr &&
      std::memchr(v.data(), '\r', v.size()) == nullptr) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

void HeaderMap::write_to(std::string& out, const std::vector<std::string_view>& withheld) const {
  for (const Field& f : fields_) {
    if (!f.token) continue;
    const std::string_view name = name_of(f);
    if (std::find(withheld.begin(), withheld.end(), name) != withheld.end()) continue;
    out.append(name);
    out.append(": ");
    append_wire_value(out, value_of(f));
    out.append("\r\n");
  }
}

}  // namespace http
