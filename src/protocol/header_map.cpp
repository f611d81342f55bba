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

inline char canonical_char(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Compares a stored canonical name with a caller's name as if the caller's
// name had been canonicalized first, without allocating.
bool matches(std::string_view stored, std::string_view name, bool name_is_token) {
  if (stored.size() != name.size()) return false;
  if (!name_is_token) return stored == name;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (stored[i] != canonical_char(name[i], upper)) return false;
    upper = name[i] == '-';
  }
  return true;
}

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

// Writes the canonical form of `name` to `out` (name.size() bytes).
void canonicalize_into(char* out, std::string_view name) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char orig = name[i];
    if (!kToken[static_cast<unsigned char>(orig)]) {
      std::memcpy(out, name.data(), name.size());
      return;
    }
    out[i] = canonical_char(orig, upper);
    upper = orig == '-';
  }
}

}  // namespace

std::string canonical_header_key(std::string_view name) {
  std::string out(name.size(), '\0');
  canonicalize_into(out.data(), name);
  return out;
}

const HeaderMap::Entry* HeaderMap::find(std::string_view name) const {
  bool tok = true;
  for (unsigned char c : name)
    if (!kToken[c]) {
      tok = false;
      break;
    }
  for (const Entry& e : entries_)
    if (matches(e.name, name, tok)) return &e;
  return nullptr;
}

HeaderMap::Entry& HeaderMap::emplace(std::string_view name) {
  // Names are unique and sorted in canonical form, so one binary search on the
  // canonical key both finds an existing entry and gives the insertion point.
  // The key is built on the stack: most names never need a heap copy.
  char stack_key[128];
  std::string heap_key;
  std::string_view key;
  if (name.size() <= sizeof stack_key) {
    canonicalize_into(stack_key, name);
    key = std::string_view(stack_key, name.size());
  } else {
    heap_key = canonical_header_key(name);
    key = heap_key;
  }
  auto pos = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return std::string_view(e.name) < k; });
  if (pos != entries_.end() && pos->name == key) return *pos;
  if (spare_.empty()) return *entries_.insert(pos, Entry{std::string(key), {}});
  Entry reused = std::move(spare_.back());
  spare_.pop_back();
  reused.name.replace(0, reused.name.size(), key.data(), key.size());
  return *entries_.insert(pos, std::move(reused));
}

void HeaderMap::clear() {
  // Keep enough for a typical head; a huge one should not pin its memory.
  constexpr std::size_t kMaxSpare = 64;
  constexpr std::size_t kMaxSpareValueCapacity = 1024;
  for (Entry& e : entries_) {
    if (spare_.size() == kMaxSpare) break;
    for (std::string& v : e.values)
      if (spare_values_.size() < kMaxSpare && v.capacity() <= kMaxSpareValueCapacity)
        spare_values_.push_back(std::move(v));
    e.values.clear();
    spare_.push_back(std::move(e));
  }
  entries_.clear();
}

std::string_view HeaderMap::get(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr || e->values.empty()) return {};
  return e->values.front();
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  const Entry* e = find(name);
  return e ? &e->values : nullptr;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  Entry& e = emplace(name);
  // Into the storage the entry already has, when it has any.
  if (e.values.empty()) {
    if (spare_values_.empty()) {
      e.values.emplace_back(value);
      return;
    }
    e.values.push_back(std::move(spare_values_.back()));
    spare_values_.pop_back();
  }
  e.values.resize(1);
  e.values.front().assign(value);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  Entry& e = emplace(name);
  if (spare_values_.empty()) {
    e.values.emplace_back(value);
    return;
  }
  std::string reused = std::move(spare_values_.back());
  spare_values_.pop_back();
  reused.assign(value);
  e.values.push_back(std::move(reused));
}

void HeaderMap::remove(std::string_view name) {
  if (const Entry* e = find(name)) entries_.erase(entries_.begin() + (e - entries_.data()));
}

void HeaderMap::append_wire_value(std::string& out, std::string_view v) {
  v = common::trim(v);
  // Values without line breaks, the usual case, go out in one piece. (One
  // pass over the value: find_first_of would search the set at every byte.)
  if (std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void HeaderMap::write_to(std::string& out, const std::vector<std::string_view>& withheld) const {
  for (const Entry& e : entries_) {
    if (!is_token(e.name)) continue;
    if (std::find(withheld.begin(), withheld.end(), std::string_view(e.name)) != withheld.end())
      continue;
    for (const std::string& v : e.values) {
      out.append(e.name);
      out.append(": ");
      append_wire_value(out, v);
      out.append("\r\n");
    }
  }
}

}  // namespace http
