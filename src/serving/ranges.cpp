#include "serving/ranges.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "protocol/text.h"

namespace http {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Optional '+', then one or more decimal digits whose value fits in int64.
std::optional<std::int64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kInt64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int decimal_digits(std::int64_t v) {
  int n = 1;
  if (v < 0) {
    ++n;  // the sign; sizes are never negative, but stay exact anyway
    while (v <= -10) {
      v /= 10;
      ++n;
    }
    return n;
  }
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Fills buf completely from getrandom(2), falling back to /dev/urandom on
// kernels without the call.
bool fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == len) return true;

  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == len;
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

RangeParse parse_byte_ranges(std::string_view value, std::int64_t size) {
  RangeParse result;
  if (value.empty()) return result;
  auto fail = [&result](RangeError e) {
    result.ranges.clear();
    result.failed = true;
    result.error = e;
    return result;
  };

  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) return fail(RangeError::invalid);
  std::string_view rest = value.substr(kPrefix.size());

  bool no_overlap = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trim(rest.substr(0, comma));
    if (!element.empty()) {
      const std::size_t hyphen = element.find('-');
      if (hyphen == std::string_view::npos) return fail(RangeError::invalid);
      const std::string_view left = trim(element.substr(0, hyphen));
      const std::string_view right = trim(element.substr(hyphen + 1));

      if (left.empty()) {
        // -count: the last count bytes.
        if (right.empty() || right.front() == '-') return fail(RangeError::invalid);
        std::optional<std::int64_t> count = parse_number(right);
        if (!count) return fail(RangeError::invalid);
        if (*count > size) count = size;
        if (*count == 0) {
          no_overlap = true;
        } else {
          result.ranges.push_back({size - *count, *count});
        }
      } else {
        const std::optional<std::int64_t> first = parse_number(left);
        if (!first) return fail(RangeError::invalid);
        if (*first >= size) {
          // Past the end: the last byte is deliberately never looked at.
          no_overlap = true;
        } else if (right.empty()) {
          result.ranges.push_back({*first, size - *first});
        } else {
          std::optional<std::int64_t> last = parse_number(right);
          if (!last || *last < *first) return fail(RangeError::invalid);
          if (*last >= size) last = size - 1;
          result.ranges.push_back({*first, *last - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (result.ranges.empty() && no_overlap) return fail(RangeError::failed_to_overlap);
  return result;
}

bool ranges_exceed_size(const std::vector<ByteRange>& ranges, std::int64_t size) {
  // Count down from size instead of summing up, so no sum can overflow.
  std::int64_t left = size;
  for (const ByteRange& r : ranges) {
    if (r.length > left) return true;
    left -= r.length;
  }
  return false;
}

std::string content_range_value(ByteRange range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string unsatisfied_range_value(std::int64_t size) {
  return "bytes */" + std::to_string(size);
}

std::string make_boundary() {
  unsigned char bytes[30];
  if (!fill_random(bytes, sizeof bytes)) {
    // No secure randomness at all: a guessable boundary would let file
    // contents forge part headers, so refuse to go on.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string multipart_part_head(bool first, std::string_view boundary, ByteRange range,
                                std::int64_t size, std::string_view content_type) {
  std::string out;
  out.reserve(boundary.size() + content_type.size() + 80);
  if (!first) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += content_range_value(range, size);
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\n\r\n";
  return out;
}

std::string multipart_closing(std::string_view boundary) {
  std::string out = "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

std::int64_t multipart_body_length(const std::vector<ByteRange>& ranges, std::int64_t size,
                                   std::string_view content_type, std::string_view boundary) {
  const auto b = static_cast<std::int64_t>(boundary.size());
  const auto type_line = static_cast<std::int64_t>(content_type.size()) + 16;  // name, ": ", CRLF
  const std::int64_t size_digits = decimal_digits(size);
  std::int64_t total = 0;
  bool first = true;
  for (const ByteRange& r : ranges) {
    total += first ? b + 4 : b + 6;  // [CRLF] "--" boundary CRLF
    first = false;
    // "Content-Range: bytes " first "-" last "/" size CRLF
    total += 17 + 6 + decimal_digits(r.start) + 1 + decimal_digits(r.start + r.length - 1) + 1 +
             size_digits;
    total += type_line + 2 + r.length;
  }
  return total + b + 8;  // CRLF "--" boundary "--" CRLF
}

}  // namespace http
