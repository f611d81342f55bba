#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// A point in time as seconds and nanoseconds since 1970-01-01T00:00:00Z.
// nsec is always in [0, 1e9), so sec is the time cut down to whole seconds
// (floor), also before the epoch.
struct Timestamp {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
};

// 0001-01-01T00:00:00Z, the value file systems and converters use for "no time".
constexpr std::int64_t kZeroTimeSec = -62135596800;

// Length of an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr std::size_t kHttpDateLength = 29;

bool is_zero_time(Timestamp t);

// A modification time that says nothing: the zero time or exactly the epoch.
bool is_unusable_mod_time(Timestamp t);

// Writes the IMF-fixdate of unix_sec in GMT. Times outside 0000-01-01 to
// 9999-12-31T23:59:59 are clamped to that span, so the text always has four
// year digits and 29 characters.
std::string format_http_date(std::int64_t unix_sec);
void format_http_date(std::int64_t unix_sec, char out[kHttpDateLength]);

// Seconds since the epoch now, cut down to whole seconds.
std::int64_t current_unix_seconds();

// The IMF-fixdate of a time, formatted again only when the second changes:
// an event loop writes the same Date into every reply of that second, and
// often the same Last-Modified into replies of one file. One per thread that
// uses it; a view stays valid until the next call.
class DateText {
 public:
  std::string_view of(std::int64_t unix_sec);
  std::string_view now() { return of(current_unix_seconds()); }

 private:
  std::int64_t sec_ = INT64_MIN;
  char text_[kHttpDateLength] = {};
};

// Reads an IMF-fixdate, an RFC 850 date or an asctime date (tried in that
// order) and returns seconds since the epoch. Spaces may be runs of spaces;
// day and month names ignore case. The RFC 850 zone must be "GMT" or "UTC";
// any other zone makes the text not a date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace http
