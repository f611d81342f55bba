#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A run of `length` bytes from offset `start`. A parsed range always has
// 0 <= start, 1 <= length and start + length <= size.
struct ByteRange {
  std::int64_t start;
  std::int64_t length;

  bool operator==(const ByteRange&) const = default;
};

enum class RangeError { invalid, failed_to_overlap };

// "invalid range" or "invalid range: failed to overlap".
const char* range_error_message(RangeError error);

struct RangeParse {
  std::vector<ByteRange> ranges;  // in request order; meaningful only when ok()
  RangeError error = RangeError::invalid;
  bool failed = false;

  bool ok() const { return !failed; }
};

// Parses a Range value against a file of `size` bytes. An empty value gives an
// empty list (no range asked for). Elements and both sides of their hyphen are
// trimmed of space, tab, CR and LF. A number is decimal digits after an
// optional '+' that fit in int64; a '-' sign is never part of a number.
// Ranges keep request order; overlaps are neither merged nor dropped.
RangeParse parse_byte_ranges(std::string_view value, std::int64_t size);

// Whether the lengths add up to more than size (overlaps counted each time).
bool ranges_exceed_size(const std::vector<ByteRange>& ranges, std::int64_t size);

// "bytes first-last/size".
std::string content_range_value(ByteRange range, std::int64_t size);

// "bytes */size".
std::string unsatisfied_range_value(std::int64_t size);

// A fresh part boundary for a multipart/byteranges body: 60 lower-case hex
// digits from 30 bytes of the kernel's secure random source. Safe to call from
// many threads.
std::string make_boundary();

// Delimiter line, Content-Range and Content-Type lines and the empty line that
// stand before the bytes of one part.
std::string multipart_part_head(bool first, std::string_view boundary, ByteRange range,
                                std::int64_t size, std::string_view content_type);

// The closing delimiter after the last part.
std::string multipart_closing(std::string_view boundary);

// The exact length of the whole multipart/byteranges body, known up front so
// that Content-Length can be sent before any file byte is read.
std::int64_t multipart_body_length(const std::vector<ByteRange>& ranges, std::int64_t size,
                                   std::string_view content_type, std::string_view boundary);

}  // namespace http
