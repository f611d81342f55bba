#include "protocol/request.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/text.h"
#include "protocol/header_map.h"

namespace http {

using common::iequals;

KnownField classify_field(std::string_view name) {
  switch (name.size()) {
    case 4:
      return iequals(name, "Host") ? KnownField::host : KnownField::none;
    case 5:
      return iequals(name, "Range") ? KnownField::range : KnownField::none;
    case 6:
      if (iequals(name, "Pragma")) return KnownField::pragma;
      return iequals(name, "Expect") ? KnownField::expect : KnownField::none;
    case 7:
      return iequals(name, "Trailer") ? KnownField::trailer : KnownField::none;
    case 8:
      if (iequals(name, "If-Match")) return KnownField::if_match;
      return iequals(name, "If-Range") ? KnownField::if_range : KnownField::none;
    case 10:
      return iequals(name, "Connection") ? KnownField::connection : KnownField::none;
    case 13:
      if (iequals(name, "Cache-Control")) return KnownField::cache_control;
      return iequals(name, "If-None-Match") ? KnownField::if_none_match : KnownField::none;
    case 14:
      return iequals(name, "Content-Length") ? KnownField::content_length : KnownField::none;
    case 17:
      if (iequals(name, "Transfer-Encoding")) return KnownField::transfer_encoding;
      return iequals(name, "If-Modified-Since") ? KnownField::if_modified_since : KnownField::none;
    case 19:
      return iequals(name, "If-Unmodified-Since") ? KnownField::if_unmodified_since
                                                  : KnownField::none;
    default:
      return KnownField::none;
  }
}

std::size_t RequestHeaders::read_record(std::string_view region, std::size_t off, Record& out) {
  const char* p = region.data() + off;
  const std::size_t left = region.size() - off;
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
  const std::size_t len = nl ? static_cast<std::size_t>(nl - p) : left;
  std::string_view rec(p, len);
  const std::size_t colon = rec.find(':');
  if (rec.empty() || rec.front() == '\0' || colon == std::string_view::npos) {
    out = Record{};  // removed
  } else {
    out.name = rec.substr(0, colon);
    out.value = rec.substr(colon + 1);
  }
  return off + len + 1;
}

void RequestHeaders::attach(
    char* records, std::size_t size,
    const std::array<std::uint32_t, static_cast<std::size_t>(KnownField::count)>& first) {
  records_ = records;
  size_ = size;
  first_ = first;
}

std::string_view RequestHeaders::get(KnownField f) const {
  if (f == KnownField::none) return {};
  if (f == KnownField::cache_control && no_cache_added_) return "no-cache";
  if (const std::uint32_t at = first_[static_cast<std::size_t>(f)]; at != 0) {
    Record r;
    read_record(std::string_view(records_, size_), at - 1, r);
    if (!r.name.empty()) return r.value;
  }
  if (added_.empty()) return {};
  std::string_view found;
  bool done = false;
  for (std::size_t off = 0; off < added_.size() && !done;) {
    Record r;
    off = read_record(added_, off, r);
    if (!r.name.empty() && classify_field(r.name) == f) {
      found = r.value;
      done = true;
    }
  }
  return found;
}

std::string_view RequestHeaders::get(std::string_view name) const {
  if (KnownField f = classify_field(name); f != KnownField::none) return get(f);
  std::string_view found;
  bool done = false;
  for_each_value(name, [&](std::string_view v) {
    if (!done) found = v;
    done = true;
  });
  return found;
}

bool RequestHeaders::has(std::string_view name) const {
  return count(name) > 0;
}

std::size_t RequestHeaders::count(std::string_view name) const {
  std::size_t n = 0;
  for_each_value(name, [&](std::string_view) { ++n; });
  return n;
}

void RequestHeaders::add(std::string_view name, std::string_view value) {
  added_.append(name);
  added_.push_back(':');
  added_.append(value);
  added_.push_back('\n');
}

void RequestHeaders::mark_removed(std::string_view name, char* region, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    Record r;
    const std::size_t next = read_record(std::string_view(region, size), off, r);
    if (!r.name.empty() && field_name_equals(r.name, name)) region[off] = '\0';
    off = next;
  }
}

void RequestHeaders::remove(std::string_view name) {
  KnownField f = classify_field(name);
  if (f != KnownField::none) {
    if (f == KnownField::cache_control) no_cache_added_ = false;
    // Nothing to scan when the field never came.
    if (first_[static_cast<std::size_t>(f)] != 0) {
      mark_removed(name, records_ + first_[static_cast<std::size_t>(f)] - 1,
                   size_ - (first_[static_cast<std::size_t>(f)] - 1));
      first_[static_cast<std::size_t>(f)] = 0;
    }
  } else {
    mark_removed(name, records_, size_);
  }
  mark_removed(name, added_.data(), added_.size());
}

void RequestHeaders::keep_first_line(KnownField f) {
  const std::uint32_t at = first_[static_cast<std::size_t>(f)];
  if (at == 0) return;
  Record first;
  const std::size_t after = read_record(std::string_view(records_, size_), at - 1, first);
  if (after < size_) mark_removed(first.name, records_ + after, size_ - after);
}

void RequestHeaders::remove_first_line(KnownField f) {
  std::uint32_t& at = first_[static_cast<std::size_t>(f)];
  if (at == 0) return;
  records_[at - 1] = '\0';
  at = 0;
}

void RequestHeaders::clear() {
  records_ = nullptr;
  size_ = 0;
  first_ = {};
  added_.clear();
  no_cache_added_ = false;
}

std::vector<RequestHeaders::Entry> RequestHeaders::entries() const {
  std::map<std::string, std::vector<std::string>> by_name;
  auto collect = [&](std::string_view region) {
    for (std::size_t off = 0; off < region.size();) {
      Record r;
      off = read_record(region, off, r);
      if (!r.name.empty()) by_name[canonical_header_key(r.name)].emplace_back(r.value);
    }
  };
  collect(std::string_view(records_, size_));
  collect(added_);
  if (no_cache_added_) by_name["Cache-Control"].emplace_back("no-cache");
  std::vector<Entry> out;
  out.reserve(by_name.size());
  for (auto& [name, values] : by_name) out.push_back(Entry{name, std::move(values)});
  return out;
}

long RequestBody::read(char* buf, std::size_t cap) {
  if (closed_ || cap == 0) return 0;
  const std::size_t left = collected.size() - collected_read;
  if (left == 0) return decoder.failed() ? -1 : 0;
  const std::size_t n = std::min(cap, left);
  std::memcpy(buf, collected.data() + collected_read, n);
  collected_read += n;
  return static_cast<long>(n);
}

bool RequestBody::at_end() const {
  return decoder.done() && collected_read == collected.size();
}

std::int64_t RequestBody::unread_declared() const {
  return decoder.remaining();
}

void RequestBody::reset() {
  decoder.reset_empty();
  collected.clear();
  collected_read = 0;
  closed_ = false;
}

}  // namespace http
