// Dates against glibc's gmtime_r, which covers years 1 to 9999 (msvcrt's
// stops at 3000).

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "protocol/http_date.h"

namespace http {
namespace {

constexpr std::int64_t kLastOf9999 = 253402300799;

TEST(FormatHttpDate, AgreesWithTheCLibrary) {
  // Stride through the whole year 1..9999 span with an odd step so that every
  // field takes many values.
  for (std::int64_t t = kZeroTimeSec; t <= kLastOf9999; t += 7777777 * 13 + 12345) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    // strftime does not zero-pad years below 1000, so write the year apart.
    char head[32];
    char tail[32];
    std::strftime(head, sizeof head, "%a, %d %b ", &tm);
    std::strftime(tail, sizeof tail, " %H:%M:%S GMT", &tm);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%s%04d%s", head, tm.tm_year + 1900, tail);
    ASSERT_EQ(format_http_date(t), expected) << t;
  }
}

}  // namespace
}  // namespace http
