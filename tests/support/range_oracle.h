#pragma once

// Range values as lists and byte-ranges bodies laid out whole: the plain
// forms that the tests and fuzz targets hold the server's one-pass code
// against (it reads a Range value without making a list, and makes the
// body part by part). Header-only, so that the fuzz targets can use it
// without the test library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serving/ranges.h"

namespace test_support {

struct RangeParse {
  std::vector<http::ByteRange> ranges;  // in request order; meaningful only when ok()
  http::RangeError error = http::RangeError::invalid;
  bool failed = false;

  bool ok() const { return !failed; }
};

// A Range value against a file of `size` bytes as a list: the verdict of
// the server's summary and the ranges of its cursor. An empty value gives an
// empty list (no range asked for).
inline RangeParse parse_byte_ranges(std::string_view value, std::int64_t size) {
  RangeParse result;
  const http::RangeSummary summary = http::summarize_byte_ranges(value, size);
  if (summary.failed) {
    result.failed = true;
    result.error = summary.error;
    return result;
  }
  if (value.empty()) return result;
  http::RangeCursor cursor(value, size);
  http::ByteRange r{};
  for (http::RangeCursor::Step step; (step = cursor.next(r)) != http::RangeCursor::Step::end;)
    if (step == http::RangeCursor::Step::range) result.ranges.push_back(r);
  return result;
}

// Whether the lengths add up to more than size (overlaps counted each time).
inline bool ranges_exceed_size(const std::vector<http::ByteRange>& ranges, std::int64_t size) {
  // Count down from size instead of summing up, so no sum can overflow.
  std::int64_t left = size;
  for (const http::ByteRange& r : ranges) {
    if (r.length > left) return true;
    left -= r.length;
  }
  return false;
}

// The server's Content-Range text, "bytes first-last/size", as a string.
inline std::string content_range_value(http::ByteRange range, std::int64_t size) {
  char text[http::kContentRangeChars];
  return std::string(http::format_content_range(range, size, text));
}

// The head of one part written out plainly: delimiter line (no line end
// before the first), Content-Range and Content-Type lines, empty line.
inline std::string multipart_part_head(bool first, std::string_view boundary, http::ByteRange range,
                                       std::int64_t size, std::string_view content_type) {
  std::string out = first ? "--" : "\r\n--";
  out.append(boundary);
  out += "\r\nContent-Range: bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
  out.append("\r\nContent-Type: ").append(content_type).append("\r\n\r\n");
  return out;
}

// The closing delimiter after the last part.
inline std::string multipart_closing(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

// The length of the body for `ranges` as the server's framing measures it
// (the part heads the multipart source writes, and its closing delimiter).
inline std::int64_t multipart_body_length(const std::vector<http::ByteRange>& ranges,
                                          std::int64_t size, std::string_view content_type,
                                          std::string_view boundary) {
  const http::PartHeads heads(boundary, size, content_type);
  std::int64_t total = 0;
  bool first = true;
  for (const http::ByteRange& r : ranges) {
    total += static_cast<std::int64_t>(heads.measure(first, r).length) + r.length;
    first = false;
  }
  return total + static_cast<std::int64_t>(heads.closing_length());
}

// The same for the ranges of a Range value.
inline std::int64_t multipart_body_length(std::string_view range_value, std::int64_t size,
                                          std::string_view content_type,
                                          std::string_view boundary) {
  return multipart_body_length(parse_byte_ranges(range_value, size).ranges, size, content_type,
                               boundary);
}

}  // namespace test_support
