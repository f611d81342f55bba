/*
 * Converts between Unix seconds and the text of HTTP dates. Parsing tries the IMF-fixdate form,
 * then the RFC 850 form, then asctime; each is a straight run of Scanner reads that fails as a
 * whole on the first mismatch, and an accepted date must name a real day of its month before
 * days_from_civil turns it into seconds. Formatting clamps the time to years 0 through 9999,
 * splits it into days and seconds with a floor division, and writes the fixed-width IMF-fixdate
 * through civil_from_days. DateText keeps the text of the last second it formatted, so repeated
 * calls for the same second format only once.
 */
#include "protocol/http_date.h"

#include <chrono>

#include "common/text.h"

namespace http {
namespace {

constexpr std::string_view kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

// Days between 1970-01-01 and the given proleptic Gregorian date; exact for
// any year, negative ones included.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counting January and February as the end of the previous year puts any leap day last:
  // 2000-02-29 becomes day 365 of shifted year 1999, and the month lengths from March on follow
  // one fixed pattern.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years: y = -1 gives (-400) / 400 = -1, so era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 day zero: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The three corrections remove the leap days before dividing: doe 1460, the 366th day of a
  // shifted leap year, gives (1460 - 1) / 365 = 3, not 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Adds back the year that days_from_civil took from January and February.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The span that fits in four year digits.
constexpr std::int64_t kFirstWritable = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastWritable = days_from_civil(9999, 12, 31) * kSecondsPerDay + 86399;

constexpr bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Plain division truncates toward zero; this rounds down, so unix_sec -1 gives day -1 and 86399
// seconds rather than day 0 and -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one date form left to right; any mismatch sets ok to false and every
// later read then fails too, so a form can be written as a straight sequence.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == text_.size(); }

  void spaces() {
    // At least one space is required, and then any run of them is taken.
    if (!ok_ || pos_ >= text_.size() || text_[pos_] != ' ') {
      ok_ = false;
      return;
    }
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  void literal(std::string_view s) {
    if (ok_ && text_.substr(pos_, s.size()) == s) {
      pos_ += s.size();
    } else {
      ok_ = false;
    }
  }

  // Index of the name in the table that the text continues with, ignoring case.
  template <std::size_t N>
  int name(const std::string_view (&table)[N]) {
    if (!ok_) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (common::iequals(text_.substr(pos_, table[i].size()), table[i])) {
        pos_ += table[i].size();
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // Exactly `count` digits.
  int fixed_number(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!ok_ || pos_ >= text_.size() || !is_digit(text_[pos_])) {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // One or two digits.
  int short_number() {
    int value = fixed_number(1);
    // A second digit is read only when present, so "6" and "06" both give 6.
    if (ok_ && pos_ < text_.size() && is_digit(text_[pos_])) value = value * 10 + fixed_number(1);
    return value;
  }

  // h:mm:ss or hh:mm:ss, as seconds into the day.
  int time_of_day() {
    const int h = short_number();
    literal(":");
    const int m = fixed_number(2);
    literal(":");
    const int s = fixed_number(2);
    // Rejects hour 24 and second 60; the sum is still returned, but the failed scan keeps it from
    // being used.
    if (h >= 24 || m >= 60 || s >= 60) ok_ = false;
    return h * 3600 + m * 60 + s;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<std::int64_t> to_unix(std::int64_t year, int month_index, int day, int seconds) {
  const int month = month_index + 1;
  // Month and year are already in range from the scan; only the day needs the month's length, so
  // 29 Feb 1900 fails while 29 Feb 2000 passes.
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day) * kSecondsPerDay + seconds;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
  Scanner s(text);
  s.name(kShortDays);
  s.literal(",");
  s.spaces();
  const int day = s.fixed_number(2);
  s.spaces();
  const int month = s.name(kMonths);
  s.spaces();
  const int year = s.fixed_number(4);
  s.spaces();
  const int secs = s.time_of_day();
  s.spaces();
  s.literal("GMT");
  if (!s.at_end()) return std::nullopt;
  return to_unix(year, month, day, secs);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
  Scanner s(text);
  s.name(kLongDays);
  s.literal(",");
  s.spaces();
  const int day = s.fixed_number(2);
  s.literal("-");
  const int month = s.name(kMonths);
  s.literal("-");
  const int yy = s.fixed_number(2);
  s.spaces();
  const int secs = s.time_of_day();
  s.spaces();
  constexpr std::string_view kZones[] = {"GMT", "UTC"};
  for (std::string_view zone : kZones) {
    // A copy tries each zone from the same position, so a failed "GMT" does not spoil the "UTC"
    // try.
    Scanner z = s;
    z.literal(zone);
    // Two-digit years 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068; "94" gives
    // 1994.
    if (z.at_end()) return to_unix(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, secs);
  }
  return std::nullopt;
}

// Sun Nov  6 08:49:37 1994
std::optional<std::int64_t> parse_asctime(std::string_view text) {
  Scanner s(text);
  s.name(kShortDays);
  s.spaces();
  const int month = s.name(kMonths);
  s.spaces();
  const int day = s.short_number();
  s.spaces();
  const int secs = s.time_of_day();
  s.spaces();
  const int year = s.fixed_number(4);
  if (!s.at_end()) return std::nullopt;
  return to_unix(year, month, day, secs);
}

}  // namespace

bool is_zero_time(Timestamp t) {
  return t.sec == kZeroTimeSec && t.nsec == 0;
}

bool is_unusable_mod_time(Timestamp t) {
  return is_zero_time(t) || (t.sec == 0 && t.nsec == 0);
}

void format_http_date(std::int64_t unix_sec, char out[kHttpDateLength]) {
  // Clamping keeps the year to four digits, so exactly kHttpDateLength bytes are always written.
  if (unix_sec < kFirstWritable) unix_sec = kFirstWritable;
  if (unix_sec > kLastWritable) unix_sec = kLastWritable;
  const std::int64_t days = floor_div(unix_sec, kSecondsPerDay);
  const int secs = static_cast<int>(unix_sec - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);
  // The % of a negative day is negative, hence the +7; day -1 gives (-1 + 7 + 4) % 7 = 3,
  // Wednesday.
  const int weekday = static_cast<int>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday

  const std::string_view day_name = kShortDays[weekday];
  const std::string_view month_name = kMonths[date.month - 1];
  const int year = static_cast<int>(date.year);
  char* p = out;
  for (char c : day_name) *p++ = c;
  *p++ = ',';
  *p++ = ' ';
  put2(p, date.day);
  p += 2;
  *p++ = ' ';
  for (char c : month_name) *p++ = c;
  *p++ = ' ';
  // The year goes out as two two-digit halves, zero-padded: year 994 writes "0994".
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p += 4;
  *p++ = ' ';
  put2(p, secs / 3600);
  p[2] = ':';
  put2(p + 3, secs / 60 % 60);
  p[5] = ':';
  put2(p + 6, secs % 60);
  p += 8;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

std::string format_http_date(std::int64_t unix_sec) {
  std::string s(kHttpDateLength, '\0');
  format_http_date(unix_sec, s.data());
  return s;
}

std::int64_t current_unix_seconds() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

std::string_view DateText::of(std::int64_t unix_sec) {
  if (unix_sec != sec_) {
    format_http_date(unix_sec, text_);
    sec_ = unix_sec;
  }
  return {text_, kHttpDateLength};
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The first form that parses wins; all three must consume the whole text.
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace http
