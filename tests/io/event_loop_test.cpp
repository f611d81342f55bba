#include "io/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Requests handled in one pass share one open file; the next pass opens the
// path anew and sees a file that replaced it.
TEST(PassFiles, OneOpenFilePerPathAndPass) {
  char dir[] = "/tmp/pass_files_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.js";
  std::ofstream(path) << "first";
  http::PassFiles files;
  common::OpenResult one = files.open(path);
  common::OpenResult two = files.open(path);
  ASSERT_TRUE(one.file);
  EXPECT_EQ(one.file.get(), two.file.get());
  EXPECT_EQ(one.file->info().size, 5);

  // Replaced by rename, as a deployment does.
  const std::string next = std::string(dir) + "/next";
  std::ofstream(next) << "second!";
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(files.open(path).file.get(), one.file.get());  // still the same pass
  files.end_pass();
  common::OpenResult three = files.open(path);
  ASSERT_TRUE(three.file);
  EXPECT_NE(three.file.get(), one.file.get());
  EXPECT_EQ(three.file->info().size, 7);

  // Failures are never kept: each open tries again.
  EXPECT_EQ(files.open(std::string(dir) + "/missing").failure, common::OpenResult::Failure::open);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
