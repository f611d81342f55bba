#pragma once

#include <cstdint>
#include <optional>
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

// Reads the elements of a Range value one at a time against a file of `size`
// bytes, without storing them, so a value of many ranges costs no memory.
// Elements and both sides of their hyphen are trimmed of space, tab, CR and
// LF. A number is decimal digits after an optional '+' that fit in int64; a
// '-' sign is never part of a number.
class RangeCursor {
 public:
  enum class Step {
    range,       // `out` holds the next range
    no_overlap,  // an element that starts past the end (or asks for 0 bytes)
    end,         // no elements left
    invalid,     // an element that is not a range, or a value without "bytes="
  };
  RangeCursor(std::string_view value, std::int64_t size);
  // Moves past empty elements to the next one that says something.
  Step next(ByteRange& out);

 private:
  Step suffix(std::string_view count_text, ByteRange& out) const;
  Step span(std::string_view first_text, std::string_view last_text, ByteRange& out) const;

  std::string_view rest_;
  std::int64_t size_;
  bool valid_;
};

// What a Range value asks for, found in one pass.
struct RangeSummary {
  bool failed = false;
  RangeError error = RangeError::invalid;
  std::int64_t count = 0;  // ranges in the list
  ByteRange first{};       // the first of them
  bool exceeds = false;    // their lengths add up to more than the size
  // The length of their multipart/byteranges body, when the content type was
  // given.
  std::int64_t multipart_length = 0;
};
// Letters in a part boundary (make_boundary).
constexpr std::size_t kBoundaryLength = 60;
RangeSummary summarize_byte_ranges(std::string_view value, std::int64_t size,
                                   std::optional<std::string_view> content_type = std::nullopt);

// Parses a Range value against a file of `size` bytes into a list. An empty
// value gives an empty list (no range asked for). Ranges keep request order;
// overlaps are neither merged nor dropped.
RangeParse parse_byte_ranges(std::string_view value, std::int64_t size);

// Whether the lengths add up to more than size (overlaps counted each time).
bool ranges_exceed_size(const std::vector<ByteRange>& ranges, std::int64_t size);

// "bytes first-last/size".
std::string content_range_value(ByteRange range, std::int64_t size);
// The same text written to `out`, which holds kContentRangeChars; a view of
// it, for a reply that should not allocate for it.
constexpr std::size_t kContentRangeChars = 6 + 3 * 20 + 2;
std::string_view format_content_range(ByteRange range, std::int64_t size, char* out);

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

std::int64_t multipart_part_head_length(bool first, std::string_view boundary, ByteRange range,
                                        std::int64_t size, std::string_view content_type);

// The part heads of one multipart/byteranges body. All but the two offsets
// is the same text in every head, so it is made once per body and a head
// costs two numbers and two copies.
class PartHeads {
 public:
  PartHeads(std::string_view boundary, std::int64_t size, std::string_view content_type);

  // The digits of a part's two offsets, counted once for its length and
  // its text.
  struct Measure {
    std::size_t length;  // of the whole head
    int first_digits;
    int last_digits;
  };
  Measure measure(bool first, ByteRange range) const;
  // The most any head of this body can take.
  std::size_t max_length() const { return before_.size() + 1 + 2 * 19 + after_.size(); }
  // Writes multipart_part_head for `range` to `out`, which must hold
  // m.length bytes, `m` being measure(first, range); returns the byte after it.
  char* write(char* out, bool first, ByteRange range, const Measure& m) const;

 private:
  std::string before_;  // CRLF "--" boundary CRLF "Content-Range: bytes "
  std::string after_;   // "/" size CRLF "Content-Type: " type CRLF CRLF
};

// The exact length of the whole multipart/byteranges body, known up front so
// that Content-Length can be sent before any file byte is read.
std::int64_t multipart_body_length(const std::vector<ByteRange>& ranges, std::int64_t size,
                                   std::string_view content_type, std::string_view boundary);
// The same for the ranges of a Range value, read one at a time.
std::int64_t multipart_body_length(std::string_view range_value, std::int64_t size,
                                   std::string_view content_type, std::string_view boundary);

}  // namespace http
