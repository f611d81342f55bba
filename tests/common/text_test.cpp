/*
 * Tests three text helpers: percent_decode turns escapes into bytes and gives nullopt for a
 * malformed escape, parse_decimal reads a plain run of digits into int64 with an optional leading
 * plus, and decimal_digits is checked against std::to_string lengths.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PercentDecode, DecodesEitherCaseAndRejectsMalformedEscapes) {
  EXPECT_EQ(common::percent_decode("%73cripts"), std::optional<std::string>("scripts"));
  // Both hex cases decode, and '+' stays a plus rather than becoming a space.
  EXPECT_EQ(common::percent_decode("a%2fb%2F+"), std::optional<std::string>("a/b/+"));
  // An escaped NUL decodes to a NUL byte instead of being rejected.
  EXPECT_EQ(common::percent_decode("%00"), std::optional<std::string>(std::string(1, '\0')));
  for (const char* bad : {"%", "%4", "a%zz", "%G0"})
    EXPECT_EQ(common::percent_decode(bad), std::nullopt) << bad;
}

TEST(ParseDecimal, DigitsUpToTheLargestSigned64BitValue) {
  struct Case {
    const char* text;
    bool plus;
    std::optional<std::int64_t> value;
  };
  // A '+' is allowed only when plus is true, and only with digits after it; '-', spaces and
  // trailing text always give nullopt, as does one past INT64_MAX.
  const Case cases[] = {
      {"0", false, 0},
      {"00042", false, 42},
      {"9223372036854775807", false, INT64_MAX},
      {"9223372036854775808", false, std::nullopt},
      {"99999999999999999999", false, std::nullopt},
      {"", false, std::nullopt},
      {"+5", false, std::nullopt},
      {"+5", true, 5},
      {"+", true, std::nullopt},
      {"-5", true, std::nullopt},
      {" 5", false, std::nullopt},
      {"5x", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(common::parse_decimal(c.text, c.plus), c.value) << c.text << " plus " << c.plus;
}

// Every edge of the digit count's guess: each power of ten and its
// neighbours, each power of two and its neighbours, both ends of int64.
TEST(DecimalDigits, CountsWhatToStringWrites) {
  // INT64_MIN is listed on its own since it cannot be reached by negating a positive value.
  std::vector<std::int64_t> values = {INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // p runs 1, 10, up to 10^18; the break comes before p *= 10 could overflow int64.
  for (std::int64_t p = 1;; p *= 10) {
    for (std::int64_t v : {p - 1, p, p + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
    if (p > INT64_MAX / 10) break;
  }
  for (int bit = 0; bit < 63; ++bit) {
    const std::int64_t p = std::int64_t{1} << bit;
    for (std::int64_t v : {p - 1, p, p + 1}) values.push_back(v);
  }
  for (std::int64_t v : values)
    EXPECT_EQ(common::decimal_digits(v), static_cast<int>(std::to_string(v).size())) << v;
}

}  // namespace
