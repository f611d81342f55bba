#pragma once

// A request's fields seen by name, for tests and fuzzers. Everything here
// walks the records one by one, so it is a check on the known-field index
// the server's own lookups use, not a second copy of it. Header-only: the
// fuzz targets use it too.

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/header_map.h"
#include "protocol/request.h"

namespace test_support {

using FieldEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;
using FieldLines = std::vector<std::pair<std::string, std::string>>;

// Every value of the field `name` (matched as field names match), in order
// of arrival.
inline std::vector<std::string> field_values(const http::RequestHeaders& fields,
                                             std::string_view name) {
  std::vector<std::string> values;
  for (const http::RequestHeaders::Field& f : fields)
    if (http::field_name_equals(f.name, name)) values.emplace_back(f.value);
  return values;
}

// The first value of `name`, or empty.
inline std::string field_value(const http::RequestHeaders& fields, std::string_view name) {
  std::vector<std::string> values = field_values(fields, name);
  return values.empty() ? std::string() : values.front();
}

// Every field by canonical name in ascending byte order, each with its values
// in order of arrival.
inline FieldEntries field_entries(const http::RequestHeaders& fields) {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const http::RequestHeaders::Field& f : fields)
    by_name[http::canonical_header_key(f.name)].emplace_back(f.value);
  return FieldEntries(by_name.begin(), by_name.end());
}

// Where the known-field lookups disagree with a walk of the records (first
// value or number of lines), or empty when they agree.
inline std::string known_fields_mismatch(const http::RequestHeaders& fields) {
  using K = http::KnownField;
  static const std::pair<K, std::string_view> kNames[] = {
      {K::host, "Host"},
      {K::connection, "Connection"},
      {K::content_length, "Content-Length"},
      {K::transfer_encoding, "Transfer-Encoding"},
      {K::trailer, "Trailer"},
      {K::pragma, "Pragma"},
      {K::cache_control, "Cache-Control"},
      {K::expect, "Expect"},
      {K::if_match, "If-Match"},
      {K::if_none_match, "If-None-Match"},
      {K::if_modified_since, "If-Modified-Since"},
      {K::if_unmodified_since, "If-Unmodified-Since"},
      {K::if_range, "If-Range"},
      {K::range, "Range"},
  };
  static_assert(std::size(kNames) == static_cast<std::size_t>(K::count));
  for (const auto& [field, name] : kNames) {
    const std::vector<std::string> walked = field_values(fields, name);
    std::vector<std::string> looked_up;
    fields.for_each_value(field, [&](std::string_view v) { looked_up.emplace_back(v); });
    const std::string first = walked.empty() ? std::string() : walked.front();
    if (looked_up != walked || fields.count(field) != walked.size() || fields.get(field) != first)
      return std::string(name);
  }
  return {};
}

// Gives `fields` the field lines `lines` as sent (names and values kept as
// they are), laid out in `storage` the way the parser lays them out over a
// head. `storage` must outlive the use of the fields.
inline void fill_fields(http::RequestHeaders& fields, std::string& storage,
                        const FieldLines& lines) {
  storage.clear();
  for (const auto& [name, value] : lines) storage += name + ":" + value + "\n";
  fields.start(0);
  std::size_t at = 0;
  for (const auto& [name, value] : lines) {
    fields.add_line(storage.data(), std::string_view(storage.data() + at, name.size()),
                    std::string_view(storage.data() + at + name.size() + 1, value.size()));
    at += name.size() + value.size() + 2;
  }
  fields.finish(storage.data());
}

}  // namespace test_support
