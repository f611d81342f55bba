/*
 * Checks conversion between whole seconds since the epoch and HTTP date text in both directions.
 * format_http_date comes in two forms, one returning a string and one writing exactly
 * kHttpDateLength bytes into a buffer, and both must give the same text. parse_http_date accepts
 * three layouts: IMF-fixdate, RFC 850 and asctime. Its table tests run through check_parse, and a
 * round trip ties it to the formatter across the whole range of four-digit years. It also checks
 * DateText, which formats the clock's current second or a requested one, and the rules for an
 * unusable modification time.
 */
#include "protocol/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace http {
namespace {

constexpr std::int64_t kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The last second whose year still has four digits. Anything after it is clamped to this text by
// the formatter.
constexpr std::int64_t kLastOf9999 = 253402300799;

// The negative cases check division toward minus infinity: -1 is the last second of the day before
// the epoch, -86400 is that day's first second, and -86401 falls one day further back.
TEST(FormatHttpDate, KnownPoints) {
  struct Case {
    std::int64_t sec;
    const char* text;
  };
  const Case cases[] = {
      {kSample, "Sun, 06 Nov 1994 08:49:37 GMT"},   {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},        {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
      {-86401, "Tue, 30 Dec 1969 23:59:59 GMT"},    {kZeroTimeSec, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {kLastOf9999, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_http_date(c.sec), c.text) << c.sec;
    // The buffer form writes no terminating NUL, so the buffer holds exactly the text and is read
    // back with an explicit length.
    char buf[kHttpDateLength];
    format_http_date(c.sec, buf);
    EXPECT_EQ(std::string(buf, kHttpDateLength), c.text) << c.sec;
  }
}

// At the low end, only the part from offset 8 on is pinned: year 0000 and midnight. The weekday
// and day number that INT64_MIN clamps to are not checked.
TEST(FormatHttpDate, OutOfRangeIsClampedToFourDigitYears) {
  EXPECT_EQ(format_http_date(kLastOf9999 + 1), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(format_http_date(INT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(format_http_date(INT64_MIN).size(), kHttpDateLength);
  EXPECT_EQ(format_http_date(INT64_MIN).substr(8), "Jan 0000 00:00:00 GMT");
}

// Only the sec field is passed on, so {-1, 500000000} still formats as the second before the epoch
// and is not rounded up to the epoch.
TEST(FormatHttpDate, FractionsAreDroppedNotRounded) {
  // 12:00:00.900 and one half second before the epoch.
  const Timestamp noon{43200, 900000000};
  EXPECT_EQ(format_http_date(noon.sec), "Thu, 01 Jan 1970 12:00:00 GMT");
  const Timestamp before_epoch{-1, 500000000};
  EXPECT_EQ(format_http_date(before_epoch.sec), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(ParseHttpDate, RoundTripsEveryWrittenDate) {
  // A step of 86400*37+3671 = 3200471 seconds is a little over 37 days and one hour, so the day,
  // hour, minute and second all change from step to step. ASSERT stops at the first failure rather
  // than flooding the output.
  for (std::int64_t t = kZeroTimeSec; t <= kLastOf9999; t += 86400 * 37 + 3671) {
    const std::optional<std::int64_t> back = parse_http_date(format_http_date(t));
    ASSERT_TRUE(back.has_value()) << format_http_date(t);
    ASSERT_EQ(*back, t) << format_http_date(t);
  }
}

// One parse expectation: the text, and either its seconds or nullopt when it must be rejected.
struct ParseCase {
  const char* text;
  std::optional<std::int64_t> want;
};

// Prints the input in quotes so that empty or space-only texts are visible in a failure.
void check_parse(const ParseCase* begin, const ParseCase* end) {
  for (const ParseCase* c = begin; c != end; ++c) {
    EXPECT_EQ(parse_http_date(c->text), c->want) << '"' << c->text << '"';
  }
}

// Case is ignored in day and month names, runs of spaces are allowed and the hour may have one
// digit. The day, minutes and seconds must have two digits and the year four, GMT must be upper
// case, and a space must follow the comma. The weekday is not checked against the date.
TEST(ParseHttpDate, ImfFixdate) {
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
      {"sUN, 06 nOV 1994 08:49:37 GMT", kSample},
      {"Sun,   06  Nov   1994  08:49:37    GMT", kSample},
      {"Sun, 06 Nov 1994 8:49:37 GMT", kSample},
      {"Wed, 06 Nov 1994 08:49:37 GMT", kSample},  // day name need not agree
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kZeroTimeSec},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:7 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 108:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 06 Nv 1994 08:49:37 GMT", std::nullopt},
      {"Snu, 06 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  check_parse(std::begin(cases), std::end(cases));
}

// RFC 850 needs the full weekday name and a two-digit year, and it also accepts UTC. The rows map
// 69, 70 and 94 to the 1900s and 00 and 68 to the 2000s. A three-letter day or a four-digit year
// is rejected.
TEST(ParseHttpDate, Rfc850) {
  const ParseCase cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kSample},
      {"SUNDAY, 06-nov-94 08:49:37 GMT", kSample},
      {"Sunday,  06-Nov-94   8:49:37  GMT", kSample},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // 1969
      {"Sunday, 01-Jan-00 00:00:00 GMT", 946684800},     // 2000
      {"Sunday, 31-Dec-68 23:59:59 GMT", 3124223999},    // 2068
      {"Sunday, 06-Nov-94 08:49:37 EST", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 gmt", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT+1", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 - Nov - 94 08:49:37 GMT", std::nullopt},
  };
  check_parse(std::begin(cases), std::end(cases));
}

// In asctime the day may be padded with a space, written with one digit or zero-padded. The year
// must have four digits and no zone may follow.
TEST(ParseHttpDate, Asctime) {
  const ParseCase cases[] = {
      {"Sun Nov  6 08:49:37 1994", kSample},
      {"Sun Nov 6 08:49:37 1994", kSample},
      {"Sun Nov 06 08:49:37 1994", kSample},
      {"sun NOV  6 8:49:37 1994", kSample},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov 106 08:49:37 1994", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
  };
  check_parse(std::begin(cases), std::end(cases));
}

// Leap years follow the Gregorian rule: 2000 and 2024 have a 29 February, and 1900 and 2023 do
// not. Day 0, hour 24, minute 60 and second 60 are rejected in every layout, so a leap second
// never parses.
TEST(ParseHttpDate, FieldRanges) {
  const ParseCase cases[] = {
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 30 Feb 2000 00:00:00 GMT", std::nullopt},
      {"Sunday, 29-Feb-96 00:00:00 GMT", 825552000},
      {"Sunday, 29-Feb-97 00:00:00 GMT", std::nullopt},
      {"Sun Feb 29 00:00:00 1997", std::nullopt},
      {"Thu, 31 Apr 2021 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
      {"Fri, 00 Dec 1999 12:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 1999 24:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 1999 23:60:00 GMT", std::nullopt},
      {"Fri, 31 Dec 1999 23:59:60 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 24:00:00 GMT", std::nullopt},
      {"Sun Nov  6 23:59:60 1994", std::nullopt},
  };
  check_parse(std::begin(cases), std::end(cases));
}

// Nothing is trimmed. A leading or trailing space, a trailing CRLF, a fraction, an extra digit or
// a cut-off text all give nullopt.
TEST(ParseHttpDate, LeftoverOrMissingTextIsNoDate) {
  const ParseCase cases[] = {
      {"", std::nullopt},
      {" ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 UTC ", std::nullopt},
      {"Sun Nov  6 08:49:37 19945", std::nullopt},
      {"Sun Nov  6 08:49:37 1994\r\n", std::nullopt},
      {"Sun, 06 Nov 1994 08:49", std::nullopt},
      {"Sun", std::nullopt},
      {"yesterday", std::nullopt},
  };
  check_parse(std::begin(cases), std::end(cases));
}

// Seconds of the clock Date is taken from; time() may lag it by a tick.
std::int64_t clock_seconds() {
  // Flooring system_clock::now() to whole seconds gives the same second Date is formatted from, so
  // the test can bracket DateText between two readings.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

TEST(DateText, NowIsTheClockFormatted) {
  DateText dates;
  const std::int64_t before = clock_seconds();
  // Each text is copied out before the next call, so the two results can be checked on their own.
  const std::string first(dates.now());
  const std::string second(dates.now());
  const std::int64_t after = clock_seconds();
  // Both texts must be full-length, valid dates inside the before/after bracket, which allows for
  // the second changing between the calls.
  for (const std::string& text : {first, second}) {
    ASSERT_EQ(text.size(), kHttpDateLength);
    const std::optional<std::int64_t> t = parse_http_date(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
  }

  // Another thread has its own and sees the same clock.
  std::string other;
  // The thread builds its own DateText. join() finishes before other is read, so no lock is
  // needed.
  std::thread([&other] {
    DateText own;
    other = std::string(own.now());
  }).join();
  const std::optional<std::int64_t> t = parse_http_date(other);
  ASSERT_TRUE(t.has_value()) << other;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, clock_seconds());
}

// A kept text follows the time asked for, back and forth.
TEST(DateText, FollowsTheSecond) {
  // Going from kSample to kSample+1 and back checks that the kept text is rebuilt when the
  // requested second moves backwards, not only forwards.
  DateText dates;
  EXPECT_EQ(std::string(dates.of(kSample)), format_http_date(kSample));
  EXPECT_EQ(std::string(dates.of(kSample + 1)), format_http_date(kSample + 1));
  EXPECT_EQ(std::string(dates.of(kSample)), format_http_date(kSample));
}

TEST(Timestamp, UnusableModificationTimes) {
  // Only the exact pair {kZeroTimeSec, 0} is the zero time. One nanosecond more, or the epoch, is
  // not.
  EXPECT_TRUE(is_zero_time({kZeroTimeSec, 0}));
  EXPECT_FALSE(is_zero_time({kZeroTimeSec, 1}));
  EXPECT_FALSE(is_zero_time({0, 0}));

  // An unusable time is either the zero time or exactly {0, 0}. Any nonzero nanosecond or a second
  // before the epoch still counts as usable.
  EXPECT_TRUE(is_unusable_mod_time({kZeroTimeSec, 0}));
  EXPECT_TRUE(is_unusable_mod_time({0, 0}));
  EXPECT_FALSE(is_unusable_mod_time({0, 1}));
  EXPECT_FALSE(is_unusable_mod_time({-1, 999999999}));
  EXPECT_FALSE(is_unusable_mod_time({kSample, 0}));
}

}  // namespace
}  // namespace http
