/*
 * Reads and writes multipart/byteranges bodies for tests. read_multipart walks a body with one
 * string_view, cutting each delimiter, head and part off the front in turn. write_multipart lays
 * out given Parts, and multipart_of builds the body for ranges of a file from range_oracle's part
 * heads and closing delimiter. boundary_of pulls the boundary out of a Content-Type value.
 */
#include "support/multipart.h"

#include <regex>

#include "support/range_oracle.h"

namespace test_support {

std::optional<std::vector<Part>> read_multipart(std::string_view body, std::string_view boundary) {
  const std::string first = "--" + std::string(boundary) + "\r\n";
  // `next` is the line end plus delimiter that follows every part's bytes, both before the next
  // part and before the closing "--".
  const std::string next = "\r\n--" + std::string(boundary);
  if (body.substr(0, first.size()) != first) return std::nullopt;
  body.remove_prefix(first.size());
  std::vector<Part> parts;
  for (;;) {
    // A head ends at its first empty line; the 4 is the length of the two line ends.
    const auto head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(0, head_end);
    body.remove_prefix(head_end + 4);
    const auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view range_line = head.substr(0, line_end);
    // The type line is everything after the first line end, so any extra head lines end up inside
    // content_type.
    std::string_view type_line = head.substr(line_end + 2);
    constexpr std::string_view kRange = "Content-Range: ", kType = "Content-Type: ";
    if (range_line.substr(0, kRange.size()) != kRange) return std::nullopt;
    if (type_line.substr(0, kType.size()) != kType) return std::nullopt;
    // A part's bytes run up to the first `next` after its head.
    const auto data_end = body.find(next);
    if (data_end == std::string_view::npos) return std::nullopt;
    parts.push_back({std::string(range_line.substr(kRange.size())),
                     std::string(type_line.substr(kType.size())),
                     std::string(body.substr(0, data_end))});
    body.remove_prefix(data_end + next.size());
    // The closing "--" must be followed by one line end and nothing more; any other trailing bytes
    // fail below.
    if (body == "--\r\n") return parts;
    if (body.substr(0, 2) != "\r\n") return std::nullopt;
    body.remove_prefix(2);
  }
}

// No line end goes before the first delimiter. With no parts, the output is only the closing
// delimiter.
std::string write_multipart(std::string_view boundary, const std::vector<Part>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "--" : "\r\n--") + std::string(boundary) + "\r\n";
    out += "Content-Range: " + parts[i].content_range + "\r\n";
    out += "Content-Type: " + parts[i].content_type + "\r\n\r\n";
    out += parts[i].bytes;
  }
  return out + "\r\n--" + std::string(boundary) + "--\r\n";
}

// Each range must lie within `file`, because its bytes are cut out with substr from start for
// length.
std::string multipart_of(std::string_view file, const std::vector<http::ByteRange>& ranges,
                         std::string_view type, std::string_view boundary) {
  std::string body;
  bool first = true;
  for (const http::ByteRange& r : ranges) {
    body += multipart_part_head(first, boundary, r, static_cast<std::int64_t>(file.size()), type);
    body += file.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
    first = false;
  }
  return body + multipart_closing(boundary);
}

// regex_match must cover the whole value, so any parameter or text after the 60 digits gives "".
// The regex is built once and shared by every call.
std::string boundary_of(std::string_view content_type) {
  static const std::regex kType("multipart/byteranges; boundary=([0-9a-f]{60})");
  std::match_results<std::string_view::const_iterator> m;
  return std::regex_match(content_type.begin(), content_type.end(), m, kType) ? m[1].str() : "";
}

}  // namespace test_support
