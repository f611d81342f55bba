// The pass files on a POSIX host, where a deployment may replace a file the
// server holds open.

#include "serving/loop_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/files.h"

namespace {

// Requests handled in one pass share one open file; the next pass opens the
// path anew and sees a file that replaced it. Replacing a file that is open
// is a POSIX host's way (Windows refuses it while the file is open for
// serving): serving/loop_context_test.cpp has what every host does.
TEST(PassFiles, OneOpenFilePerPathAndPass) {
  test_support::TempFolder dir;
  const std::string path = dir / "a.js";
  std::ofstream(path) << "first";
  common::FileSpares spares;
  http::PassFiles files(spares);
  common::OpenResult one = files.open(path);
  common::OpenResult two = files.open(path);
  ASSERT_TRUE(one.file);
  EXPECT_EQ(one.file.get(), two.file.get());
  EXPECT_EQ(one.file->info().size, 5);

  // Replaced by rename, as a deployment does.
  const std::string next = dir / "next";
  std::ofstream(next) << "second!";
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(files.open(path).file.get(), one.file.get());  // still the same pass
  files.end_pass();
  common::OpenResult three = files.open(path);
  ASSERT_TRUE(three.file);
  EXPECT_NE(three.file.get(), one.file.get());
  EXPECT_EQ(three.file->info().size, 7);

  // A missing file stays missing for the rest of the pass, and is found in
  // the next one once it is there.
  EXPECT_EQ(files.open(dir / "missing").failure, common::OpenResult::Failure::open);
  std::ofstream(dir / "missing") << "now";
  EXPECT_EQ(files.open(dir / "missing").failure, common::OpenResult::Failure::open);
  files.end_pass();
  common::OpenResult found = files.open(dir / "missing");
  ASSERT_TRUE(found.file);
  EXPECT_EQ(found.file->info().size, 3);
}

}  // namespace
