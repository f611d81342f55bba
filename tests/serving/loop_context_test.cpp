#include "serving/loop_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/files.h"

namespace {

// Requests handled in one pass share one open file; the next pass opens the
// path anew and sees what is there then; a missing file stays missing for
// the rest of the pass. (Replacing a file while it is held open, which only
// POSIX hosts allow: posix/loop_context_posix_test.cpp.)
TEST(PassFiles, OneFilePerPathAndPassOnAnyHost) {
  test_support::TempFolder dir;
  const std::string path = dir / "a.js";
  std::ofstream(path) << "first";
  common::FileSpares spares;
  http::PassFiles files(spares);
  {
    common::OpenResult one = files.open(path);
    common::OpenResult two = files.open(path);
    ASSERT_TRUE(one.file);
    EXPECT_EQ(one.file.get(), two.file.get());
    EXPECT_EQ(one.file->info().size, 5);
  }
  files.end_pass();
  // Nothing holds the file now, so any host lets it be rewritten.
  std::ofstream(path, std::ios::trunc) << "second!";
  common::OpenResult three = files.open(path);
  ASSERT_TRUE(three.file);
  EXPECT_EQ(three.file->info().size, 7);

  EXPECT_EQ(files.open(dir / "missing").failure, common::OpenResult::Failure::open);
  std::ofstream(dir / "missing") << "now";
  EXPECT_EQ(files.open(dir / "missing").failure, common::OpenResult::Failure::open);
  files.end_pass();
  common::OpenResult found = files.open(dir / "missing");
  ASSERT_TRUE(found.file);
  EXPECT_EQ(found.file->info().size, 3);
}

}  // namespace
