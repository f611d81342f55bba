// The pass files on a POSIX host, where a deployment may replace a file the
// server holds open.

#include "io/event_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "io/unique_fd.h"
#include "support/files.h"

namespace {

// Requests handled in one pass share one open file; the next pass opens the
// path anew and sees a file that replaced it. Replacing a file that is open
// is a POSIX host's way (Windows refuses it while the file is open for
// serving): io/event_loop_test.cpp has what every host does.
TEST(PassFiles, OneOpenFilePerPathAndPass) {
  test_support::TempFolder dir;
  const std::string path = dir / "a.js";
  std::ofstream(path) << "first";
  http::PassFiles files;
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

// A listener stand-in on a pipe: readable while bytes wait, and each look
// takes them all, as accepting does with pending connections.
class PipeListener final : public http::ListenerWatch {
 public:
  explicit PipeListener(int fd) : fd_(fd) {}
  void on_event(std::uint32_t) override {
    ++looks;
    char buf[64];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  std::optional<std::chrono::steady_clock::time_point> pause_end() const override {
    return std::nullopt;
  }
  void on_pause_end() override {}
  bool failed() const override { return false; }
  int looks = 0;

 private:
  int fd_;
};

// A pass woken by the listener looks at it once: a second look right after
// would only find nothing waiting, a system call wasted per wake-up.
TEST(EventLoopListener, OneLookPerWakeUp) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  http::UniqueFd read_end(ends[0]), write_end(ends[1]);
  PipeListener listener(read_end.get());
  const http::ServingConfig config{};
  http::EventLoop loop(config);
  ASSERT_TRUE(loop.watch_listener(&listener, read_end.get(), true));

  for (int wake = 1; wake <= 3; ++wake) {
    ASSERT_EQ(::write(write_end.get(), "c", 1), 1);
    EXPECT_EQ(loop.run_pass(1000), 1);
    EXPECT_EQ(listener.looks, wake);
  }
  // Nothing waiting: no look at all.
  EXPECT_EQ(loop.run_pass(0), 0);
  EXPECT_EQ(listener.looks, 3);
}

}  // namespace
