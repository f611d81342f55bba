#include "serving/ranges.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "common/random.h"
#include "common/text.h"

namespace http {
namespace {

using common::decimal_digits;
using common::trim;

// Optional '+', then one or more decimal digits whose value fits in int64.
std::optional<std::int64_t> parse_number(std::string_view s) {
  return common::parse_decimal(s, /*plus=*/true);
}

// The text of a body's framing, counted by the summary and written by
// PartHeads from these same pieces. A head is
//   kDelimiter boundary kRangeLine first "-" last "/" size kTypeLine type kHeadEnd
// (the first without the CRLF that opens kDelimiter), the closing delimiter
//   kDelimiter boundary kClosingEnd
constexpr std::string_view kDelimiter = "\r\n--";
constexpr std::string_view kRangeLine = "\r\nContent-Range: bytes ";
constexpr std::string_view kTypeLine = "\r\nContent-Type: ";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kClosingEnd = "--\r\n";

// A head but its two offsets, as any head but the first has it.
std::int64_t part_head_frame_length(std::size_t boundary, std::int64_t size,
                                    std::size_t content_type) {
  const std::size_t text = kDelimiter.size() + boundary + kRangeLine.size() + 2 /* "-" "/" */ +
                           kTypeLine.size() + content_type + kHeadEnd.size();
  return static_cast<std::int64_t>(text) + decimal_digits(size);
}

constexpr std::size_t closing_delimiter_length(std::size_t boundary) {
  return kDelimiter.size() + boundary + kClosingEnd.size();
}

// Only a file near 2^63 bytes could overflow a body's length; saturate
// rather than wrap.
void add_saturating(std::int64_t& total, std::int64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = std::numeric_limits<std::int64_t>::max();
}

std::int64_t offsets_length(ByteRange range) {
  return decimal_digits(range.start) + decimal_digits(range.start + range.length - 1);
}

}  // namespace

const char* range_error_message(RangeError error) {
  switch (error) {
    case RangeError::failed_to_overlap:
      return "invalid range: failed to overlap";
    case RangeError::invalid:
      break;
  }
  return "invalid range";
}

RangeCursor::RangeCursor(std::string_view value, std::int64_t size) : size_(size) {
  constexpr std::string_view kPrefix = "bytes=";
  valid_ = value.substr(0, kPrefix.size()) == kPrefix;
  if (valid_) rest_ = value.substr(kPrefix.size());
}

// -count: the last count bytes.
RangeCursor::Step RangeCursor::suffix(std::string_view count_text, ByteRange& out) const {
  if (count_text.empty() || count_text.front() == '-') return Step::invalid;
  std::optional<std::int64_t> count = parse_number(count_text);
  if (!count) return Step::invalid;
  if (*count > size_) count = size_;
  if (*count == 0) return Step::no_overlap;
  out = {size_ - *count, *count};
  return Step::range;
}

// first- or first-last.
RangeCursor::Step RangeCursor::span(std::string_view first_text, std::string_view last_text,
                                    ByteRange& out) const {
  const std::optional<std::int64_t> first = parse_number(first_text);
  if (!first) return Step::invalid;
  // Past the end: the last byte is deliberately never looked at.
  if (*first >= size_) return Step::no_overlap;
  if (last_text.empty()) {
    out = {*first, size_ - *first};
    return Step::range;
  }
  std::optional<std::int64_t> last = parse_number(last_text);
  if (!last || *last < *first) return Step::invalid;
  if (*last >= size_) last = size_ - 1;
  out = {*first, *last - *first + 1};
  return Step::range;
}

RangeCursor::Step RangeCursor::next(ByteRange& out) {
  if (!valid_) return Step::invalid;
  for (;;) {
    if (rest_.data() == nullptr) return Step::end;
    // One scan finds the element's end and its first hyphen: a value of
    // hundreds of thousands of short elements would otherwise pay two
    // library searches for each.
    std::size_t comma = 0;
    std::size_t hyphen = std::string_view::npos;
    for (; comma < rest_.size() && rest_[comma] != ','; ++comma)
      if (rest_[comma] == '-' && hyphen == std::string_view::npos) hyphen = comma;
    const std::string_view raw = rest_.substr(0, comma);
    if (comma == rest_.size())
      rest_ = std::string_view();
    else
      rest_.remove_prefix(comma + 1);
    const std::string_view element = trim(raw);
    if (element.empty()) continue;

    if (hyphen == std::string_view::npos) return Step::invalid;
    const std::string_view left = trim(raw.substr(0, hyphen));
    const std::string_view right = trim(raw.substr(hyphen + 1));
    return left.empty() ? suffix(right, out) : span(left, right, out);
  }
}

RangeSummary summarize_byte_ranges(std::string_view value, std::int64_t size,
                                   std::optional<std::string_view> content_type) {
  RangeSummary s;
  if (value.empty()) return s;
  RangeCursor cursor(value, size);
  bool no_overlap = false;
  std::int64_t left = size;  // counts down, so no sum can overflow
  const std::int64_t frame =
      content_type ? part_head_frame_length(kBoundaryLength, size, content_type->size()) : 0;
  ByteRange r{};
  for (;;) {
    switch (cursor.next(r)) {
      case RangeCursor::Step::range:
        if (s.count++ == 0) s.first = r;
        if (r.length > left) s.exceeds = true;
        if (!s.exceeds) left -= r.length;
        if (content_type && !s.exceeds) {
          add_saturating(s.multipart_length, frame - (s.count == 1 ? 2 : 0) + offsets_length(r));
          add_saturating(s.multipart_length, r.length);
        }
        continue;
      case RangeCursor::Step::no_overlap:
        no_overlap = true;
        continue;
      case RangeCursor::Step::invalid:
        return RangeSummary{true, RangeError::invalid};
      case RangeCursor::Step::end:
        break;
    }
    break;
  }
  if (s.count == 0 && no_overlap) return RangeSummary{true, RangeError::failed_to_overlap};
  if (content_type)
    add_saturating(s.multipart_length,
                   static_cast<std::int64_t>(closing_delimiter_length(kBoundaryLength)));
  return s;
}

std::string_view format_content_range(ByteRange range, std::int64_t size, char* out) {
  // Each number gets the room of the longest one, which kContentRangeChars
  // counts: the compiler then sees every separator land inside `out`.
  constexpr std::ptrdiff_t kNumber = 20;
  char* p = out;
  std::copy_n("bytes ", 6, p);
  p = std::to_chars(p + 6, p + 6 + kNumber, range.start).ptr;
  *p++ = '-';
  p = std::to_chars(p, p + kNumber, range.start + range.length - 1).ptr;
  *p++ = '/';
  p = std::to_chars(p, p + kNumber, size).ptr;
  return {out, static_cast<std::size_t>(p - out)};
}

std::string unsatisfied_range_value(std::int64_t size) {
  return "bytes */" + std::to_string(size);
}

std::string make_boundary() {
  unsigned char bytes[kBoundaryLength / 2];
  if (!common::fill_random(bytes, sizeof bytes)) {
    // No secure randomness at all: a guessable boundary would let file
    // contents forge part headers, so refuse to go on.
    std::abort();
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(common::kLowerHexDigits[b >> 4]);
    out.push_back(common::kLowerHexDigits[b & 0x0f]);
  }
  return out;
}

namespace {

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// The `digits` decimal digits of v >= 0, two at a time from the end: the
// caller has counted them already for the part's length.
char* put_number(char* out, std::int64_t v, int digits) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto u = static_cast<std::uint64_t>(v);
  char* const end = out + digits;
  char* p = end;
  while (u >= 100) {
    const std::size_t i = static_cast<std::size_t>(u % 100) * 2;
    u /= 100;
    *--p = kPairs[i + 1];
    *--p = kPairs[i];
  }
  if (u >= 10) {
    *--p = kPairs[u * 2 + 1];
    *--p = kPairs[u * 2];
  } else {
    *--p = static_cast<char>('0' + u);
  }
  return end;
}

}  // namespace

PartHeads::PartHeads(std::string_view boundary, std::int64_t size, std::string_view content_type) {
  before_.reserve(kDelimiter.size() + boundary.size() + kRangeLine.size());
  before_.append(kDelimiter).append(boundary).append(kRangeLine);
  char number[20];
  char* number_end = std::to_chars(number, number + sizeof number, size).ptr;
  after_.reserve(1 + sizeof number + kTypeLine.size() + content_type.size() + kHeadEnd.size());
  after_.append("/")
      .append(number, static_cast<std::size_t>(number_end - number))
      .append(kTypeLine)
      .append(content_type)
      .append(kHeadEnd);
}

PartHeads::Measure PartHeads::measure(bool first, ByteRange range) const {
  Measure m{};
  m.first_digits = decimal_digits(range.start);
  m.last_digits = decimal_digits(range.start + range.length - 1);
  m.length = before_.size() - (first ? 2 : 0) + after_.size() + 1 +
             static_cast<std::size_t>(m.first_digits + m.last_digits);
  return m;
}

char* PartHeads::write(char* out, bool first, ByteRange range, const Measure& m) const {
  // The first delimiter has no CRLF before it.
  out = put(out, first ? std::string_view(before_).substr(2) : std::string_view(before_));
  out = put_number(out, range.start, m.first_digits);
  *out++ = '-';
  out = put_number(out, range.start + range.length - 1, m.last_digits);
  return put(out, after_);
}

std::size_t PartHeads::closing_length() const {
  return closing_delimiter_length(before_.size() - kDelimiter.size() - kRangeLine.size());
}

char* PartHeads::write_closing(char* out) const {
  // kDelimiter and the boundary open every head but the first.
  out = put(out, std::string_view(before_).substr(0, before_.size() - kRangeLine.size()));
  return put(out, kClosingEnd);
}

}  // namespace http
