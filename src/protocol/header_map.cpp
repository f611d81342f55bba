#include "protocol/header_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"

namespace http {
namespace {

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kToken = make_token_table();

}  // namespace

bool is_token_char(unsigned char c) {
  return kToken[c];
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kToken[c]) return false;
  return true;
}

bool field_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Only letters may differ, and only in case.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  // Names that differ in case are the same only when both are token names.
  return a == b || is_token(a);
}

namespace {

constexpr std::array<char, 256> make_case_table(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int to = c;
    if (upper && c >= 'a' && c <= 'z') to = c - 'a' + 'A';
    if (!upper && c >= 'A' && c <= 'Z') to = c - 'A' + 'a';
    t[c] = static_cast<char>(to);
  }
  return t;
}
constexpr auto kUpper = make_case_table(true);
constexpr auto kLower = make_case_table(false);

// Writes the canonical form of `name` to `out` (name.size() bytes): the
// first letter and each one after a '-' upper case, the rest lower case, or
// the name unchanged when it is not a token. Returns whether it is one.
bool canonicalize_into(char* out, std::string_view name) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!kToken[c]) {
      std::memcpy(out, name.data(), name.size());
      return false;
    }
    out[i] = upper ? kUpper[c] : kLower[c];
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

// Whether a caller's name matches a stored canonical name: the same bytes but
// for the case of letters, and where the case differs only for token names
// (no canonical form differs from a non-token name).
bool same_name(std::string_view stored, bool stored_token, std::string_view name) {
  bool exact = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto x = static_cast<unsigned char>(stored[i]);
    const auto y = static_cast<unsigned char>(name[i]);
    if (x == y) continue;
    const unsigned lower = x | 0x20u;
    if (lower != (y | 0x20u) || lower < 'a' || lower > 'z') return false;
    exact = false;
  }
  return exact || stored_token;
}

}  // namespace

std::pair<std::size_t, std::size_t> HeaderMap::range(int id, std::string_view name) const {
  const std::size_t n = fields_.size();
  std::size_t first = 0;
  if (id >= 0) {
    if ((fixed_present_ & (1u << id)) == 0) return {n, n};
    while (fields_[first].fixed_id != id) ++first;
    std::size_t last = first + 1;
    while (last < n && fields_[last].fixed_id == id) ++last;
    return {first, last};
  }
  // Few names per reply: a scan that compares only names of the same length.
  while (first < n && !(fields_[first].name_len == name.size() &&
                        same_name(name_of(fields_[first]), fields_[first].token, name)))
    ++first;
  if (first == n) return {n, n};
  std::size_t last = first + 1;
  while (last < n && same_slot(fields_[last], fields_[first])) ++last;
  return {first, last};
}

std::size_t HeaderMap::insert_point(const Field& f) const {
  // The server's own names are numbered in name order: two of them compare
  // by number.
  const std::string_view key = name_of(f);
  std::size_t at = 0;
  while (at < fields_.size() &&
         (f.fixed_id >= 0 && fields_[at].fixed_id >= 0 ? fields_[at].fixed_id < f.fixed_id
                                                       : name_of(fields_[at]) < key))
    ++at;
  return at;
}

HeaderMap::Field HeaderMap::make_field(int id, std::string_view name, std::string_view value,
                                       const Field* same) {
  // The value may be a view of this map's own bytes, which appending moves.
  std::string copy;
  if (!value.empty() && value.data() >= bytes_.data() &&
      value.data() < bytes_.data() + bytes_.size()) {
    copy.assign(value);
    value = copy;
  }
  Field f;
  f.name_len = static_cast<std::uint32_t>(name.size());
  if (same != nullptr) {
    // Another value of a stored name shares its bytes.
    f.fixed = same->fixed;
    f.name_at = same->name_at;
    f.token = same->token;
    f.fixed_id = same->fixed_id;
  } else {
    f.name_at = 0;
    f.token = true;
    if (id < 0) {
      f.name_at = bytes_.size();
      bytes_.resize(bytes_.size() + name.size());
      f.token = canonicalize_into(bytes_.data() + f.name_at, name);
      // Another spelling of one of the server's own names is stored as it.
      if (f.token)
        id = header_names::fixed_index(std::string_view(bytes_.data() + f.name_at, name.size()));
      if (id >= 0) bytes_.resize(f.name_at);
    }
    f.fixed = id >= 0 ? header_names::kFixed[id].data() : nullptr;
    f.fixed_id = static_cast<std::int8_t>(id);
    if (id >= 0) {
      f.name_at = 0;
      fixed_present_ |= 1u << id;
    }
  }
  f.value_at = bytes_.size();
  f.value_len = static_cast<std::uint32_t>(value.size());
  bytes_.append(value);
  return f;
}

std::string_view HeaderMap::get_at(int id, std::string_view name) const {
  const auto [first, last] = range(id, name);
  return first == last ? std::string_view() : value_of(fields_[first]);
}

std::optional<std::vector<std::string>> HeaderMap::values(std::string_view name) const {
  const auto [first, last] = range(header_names::fixed_index(name), name);
  if (first == last) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = first; i < last; ++i) out.emplace_back(value_of(fields_[i]));
  return out;
}

bool HeaderMap::has_at(int id, std::string_view name) const {
  const auto [first, last] = range(id, name);
  return first != last;
}

void HeaderMap::set_at(int id, std::string_view name, std::string_view value) {
  const auto [first, last] = range(id, name);
  if (first == last) {
    const Field f = make_field(id, name, value, nullptr);
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(insert_point(f)), f);
    return;
  }
  fields_[first] = make_field(id, name, value, &fields_[first]);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                fields_.begin() + static_cast<std::ptrdiff_t>(last));
}

void HeaderMap::add_at(int id, std::string_view name, std::string_view value) {
  const auto [first, last] = range(id, name);
  if (first == last) {
    const Field f = make_field(id, name, value, nullptr);
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(insert_point(f)), f);
    return;
  }
  const Field f = make_field(id, name, value, &fields_[first]);
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(last), f);
}

void HeaderMap::remove_at(int id, std::string_view name) {
  const auto [first, last] = range(id, name);
  if (first == last) return;
  if (fields_[first].fixed_id >= 0) fixed_present_ &= ~(1u << fields_[first].fixed_id);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first),
                fields_.begin() + static_cast<std::ptrdiff_t>(last));
}

void HeaderMap::clear() {
  // Keep enough for a typical head; a huge one should not pin its memory.
  constexpr std::size_t kMaxKeptBytes = 16 * 1024;
  constexpr std::size_t kMaxKeptFields = 256;
  fields_.clear();
  bytes_.clear();
  fixed_present_ = 0;
  if (bytes_.capacity() > kMaxKeptBytes) std::string().swap(bytes_);
  if (fields_.capacity() > kMaxKeptFields) std::vector<Field>().swap(fields_);
}

void HeaderMap::copy_entries_from(const HeaderMap& other) {
  bytes_.assign(other.bytes_);
  fields_.assign(other.fields_.begin(), other.fields_.end());
  fixed_present_ = other.fixed_present_;
}

std::size_t HeaderMap::size() const {
  std::size_t names = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (i == 0 || !same_slot(fields_[i], fields_[i - 1])) ++names;
  return names;
}

void HeaderMap::append_wire_value(std::string& out, std::string_view v) {
  v = common::trim(v);
  // Values without line breaks, the usual case, go out in one piece.
  if (std::memchr(v.data(), '\n', v.size()) == nullptr &&
      std::memchr(v.data(), '\r', v.size()) == nullptr) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void HeaderMap::write_to(std::string& out, const std::vector<std::string_view>& withheld) const {
  // Withheld names of the server's own are told by number; others by name.
  std::uint32_t withheld_fixed = 0;
  bool others = false;
  for (std::string_view w : withheld) {
    const int id = header_names::fixed_index(w);
    if (id >= 0)
      withheld_fixed |= 1u << id;
    else
      others = true;
  }
  for (const Field& f : fields_) {
    if (!f.token) continue;
    if (f.fixed_id >= 0 && (withheld_fixed & (1u << f.fixed_id)) != 0) continue;
    const std::string_view name = name_of(f);
    if (others && std::find(withheld.begin(), withheld.end(), name) != withheld.end()) continue;
    out.append(name);
    out.append(": ");
    append_wire_value(out, value_of(f));
    out.append("\r\n");
  }
}

}  // namespace http
