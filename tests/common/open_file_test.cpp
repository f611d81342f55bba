#include "common/open_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"

namespace {

using test_support::file_of;

// What the requests of one pass read through a shared open file are the
// file's bytes, also when it changes under them: a small file is read once,
// so all of them see the bytes of that one read.
TEST(OpenFile, SharedReadsGiveTheFilesBytes) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  common::FileRef large = file_of(big);
  struct Case {
    std::int64_t offset, length;
  };
  for (Case c : {Case{0, 1024}, Case{0, 1024}, Case{10, 100}, Case{99990, 10}, Case{99990, 50}}) {
    std::string_view got;
    ASSERT_TRUE(large->shared_read(c.offset, c.length, got));
    const auto want = std::min<std::int64_t>(c.length, 100000 - c.offset);
    EXPECT_EQ(got, std::string_view(big).substr(static_cast<std::size_t>(c.offset),
                                                static_cast<std::size_t>(want)));
  }
  std::string_view too_long;
  EXPECT_FALSE(large->shared_read(0, common::OpenFile::kSmallFile + 1, too_long));

  common::FileRef small = file_of("0123456789");
  std::string_view first, second;
  ASSERT_TRUE(small->shared_read(2, 3, first));
  EXPECT_EQ(first, "234");
  test_support::write_into(small, 0, "XXXX");  // changed after the first read
  ASSERT_TRUE(small->shared_read(0, 10, second));
  EXPECT_EQ(second, "0123456789");
  // A file that shrank gives what it has left.
  common::FileRef shrinking = file_of(std::string(5000, 's'));
  test_support::resize_file(shrinking, 100);
  std::string_view rest;
  ASSERT_TRUE(shrinking->shared_read(0, 5000, rest));
  EXPECT_EQ(rest.size(), 100u);
}

// A file opened after another was closed may get its object back: it then
// holds the new file's handle, size and bytes, never the old one's.
TEST(OpenFile, AFileOpenedAfterAnotherHasOnlyItsOwnBytes) {
  test_support::TempFolder dir;
  dir.put("long", std::string(3000, 'L'));
  dir.put("short", "short");
  common::FileSpares spares;
  for (int round = 0; round < 3; ++round) {
    common::OpenResult first = common::open_file(dir / "long", &spares);
    ASSERT_TRUE(first.file);
    std::string_view bytes;
    ASSERT_TRUE(first.file->shared_read(0, 3000, bytes));
    EXPECT_EQ(bytes, std::string(3000, 'L'));
    first.file = common::FileRef();  // closed: its object may be set aside

    common::OpenResult second = common::open_file(dir / "short", &spares);
    ASSERT_TRUE(second.file);
    EXPECT_EQ(second.file->info().size, 5);
    ASSERT_TRUE(second.file->shared_read(0, 3000, bytes));
    EXPECT_EQ(bytes, "short");
  }
}

}  // namespace
