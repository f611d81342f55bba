/*
 * Checks that format_log_line stamps a message with the local time and ends it with exactly one
 * line feed, adding one only where the message lacks it. The second test leaves the zone set back
 * to UTC0.
 */
#include "common/log_writer.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/files.h"

namespace {

TEST(LogWriter, DatedLineWithOneLineFeed) {
  test_support::set_time_zone("UTC0");
  const std::time_t when = 1738573507;  // 2025-02-03 09:05:07 UTC
  EXPECT_EQ(common::format_log_line("hello", when), "2025/02/03 09:05:07 hello\n");
  EXPECT_EQ(common::format_log_line("ends\n", when), "2025/02/03 09:05:07 ends\n");
  // A line feed inside the message stays as it is; only the end gets one.
  EXPECT_EQ(common::format_log_line("two\nlines\n", when), "2025/02/03 09:05:07 two\nlines\n");
  EXPECT_EQ(common::format_log_line("", when), "2025/02/03 09:05:07 \n");
}

TEST(LogWriter, UsesTheLocalZone) {
  test_support::set_time_zone("CST-8");
  // Under CST-8 the same instant shows eight hours later: 09:05:07 becomes 17:05:07.
  EXPECT_EQ(common::format_log_line("x", 1738573507), "2025/02/03 17:05:07 x\n");
  test_support::set_time_zone("UTC0");
}

}  // namespace
