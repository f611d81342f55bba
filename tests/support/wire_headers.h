#pragma once

// A reply's header map as a client reads it: the lines the map puts on the
// wire, read back by name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "protocol/header_map.h"

namespace test_support {

// The "Name: value" lines of the map's wire form, in order.
inline std::vector<std::pair<std::string, std::string>> wire_lines(const http::HeaderMap& h) {
  std::string text;
  h.write_to(text);
  std::vector<std::pair<std::string, std::string>> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(": ");
    lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  return lines;
}

// Every value that goes out under `name` (matched without regard to ASCII
// case), or nullopt when none does.
inline std::optional<std::vector<std::string>> header_values(const http::HeaderMap& h,
                                                             std::string_view name) {
  std::vector<std::string> values;
  for (auto& [line_name, value] : wire_lines(h))
    if (common::iequals(line_name, name)) values.push_back(std::move(value));
  if (values.empty()) return std::nullopt;
  return values;
}

// The number of distinct names that go out (the lines of a name are adjacent).
inline std::size_t header_name_count(const http::HeaderMap& h) {
  std::size_t names = 0;
  std::string last;
  for (const auto& [name, value] : wire_lines(h)) {
    if (names > 0 && name == last) continue;
    last = name;
    ++names;
  }
  return names;
}

}  // namespace test_support
