/*
 * Parses a media-type table one line at a time: text from '#' on is dropped, the first field is
 * the type and each later field an extension, and each extension becomes its own entry.
 */
#include "common/host_media_types.h"

#include "common/text.h"

namespace common {

std::vector<HostMediaType> read_media_type_table(std::istream& in) {
  std::vector<HostMediaType> out;
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view rest(line);
    rest = rest.substr(0, rest.find('#'));

    auto next_field = [&]() -> std::string_view {
      std::size_t b = 0;
      while (b < rest.size() && is_c_space(rest[b])) ++b;
      std::size_t e = b;
      while (e < rest.size() && !is_c_space(rest[e])) ++e;
      std::string_view field = rest.substr(b, e - b);
      rest.remove_prefix(e);
      return field;
    };

    std::string_view type = next_field();
    // A line with no fields, or only a comment, adds nothing.
    if (type.empty()) continue;
    for (std::string_view ext = next_field(); !ext.empty(); ext = next_field()) {
      // "text/html html htm" gives (".html", "text/html") then (".htm", "text/html").
      std::string key = ".";
      key += ext;
      out.emplace_back(std::move(key), std::string(type));
    }
  }
  return out;
}

}  // namespace common
