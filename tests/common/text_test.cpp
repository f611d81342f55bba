#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(PercentDecode, DecodesEitherCaseAndRejectsMalformedEscapes) {
  EXPECT_EQ(common::percent_decode("%73cripts"), std::optional<std::string>("scripts"));
  EXPECT_EQ(common::percent_decode("a%2fb%2F+"), std::optional<std::string>("a/b/+"));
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

}  // namespace
