#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// What a Range value asks for against a file of `size` bytes, found in one
// pass: the one reading of a Range value that replies are made from. An
// empty value asks for nothing (count 0). Ranges keep request order; overlaps
// are neither merged nor dropped.
struct RangeSummary {
  bool failed = false;
  RangeError error = RangeError::invalid;
  std::int64_t count = 0;  // ranges in the list
  ByteRange first{};       // the first of them
  bool exceeds = false;    // their lengths add up to more than the size
  // The exact length of their multipart/byteranges body, known up front so
  // that Content-Length can be sent before any file byte is read; counted
  // when the content type was given and the ranges do not exceed the size.
  std::int64_t multipart_length = 0;
};
// Letters in a part boundary (make_boundary).
constexpr std::size_t kBoundaryLength = 60;
RangeSummary summarize_byte_ranges(std::string_view value, std::int64_t size,
                                   std::optional<std::string_view> content_type = std::nullopt);

// "bytes first-last/size" written to `out`, which holds kContentRangeChars;
// a view of it, for a reply that should not allocate for it.
constexpr std::size_t kContentRangeChars = 6 + 3 * 20 + 2;
std::string_view format_content_range(ByteRange range, std::int64_t size, char* out);

// "bytes */size".
std::string unsatisfied_range_value(std::int64_t size);

// A fresh part boundary for a multipart/byteranges body: 60 lower-case hex
// digits from 30 bytes of the host's secure random source (fill_random).
// Safe to call from many threads.
std::string make_boundary();

// The framing of one multipart/byteranges body: before the bytes of each
// part its head (delimiter line, Content-Range and Content-Type lines, the
// empty line), after the last part the closing delimiter. All of a head but
// the two offsets is the same text in every head, so it is made once per
// body and a head costs two numbers and two copies.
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
  // Writes the head of `range` to `out`, which must hold m.length bytes, `m`
  // being measure(first, range); returns the byte after it.
  char* write(char* out, bool first, ByteRange range, const Measure& m) const;

  // The closing delimiter: its length, which no head is shorter than, and
  // the text written to `out`, which must hold that many bytes.
  std::size_t closing_length() const;
  char* write_closing(char* out) const;

 private:
  std::string before_;  // CRLF "--" boundary CRLF "Content-Range: bytes "
  std::string after_;   // "/" size CRLF "Content-Type: " type CRLF CRLF
};

}  // namespace http
