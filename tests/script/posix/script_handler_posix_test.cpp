// The script handler's cases that POSIX calls make: symlinks, FIFOs,
// permission bits, and names that are ordinary on POSIX hosts.

#include "script/script_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/open_file.h"
#include "script/script_handler_fixture.h"

namespace {

using script_test::kCannotOpen;
using script_test::kCannotSeek;
using script_test::kNoScript;
using script_test::RecordingWriter;
using script_test::ScriptHandlerTest;

TEST_F(ScriptHandlerTest, MapsDecodedPathsToOneFileOfTheFolder) {
  write_file("scripts/a.js", "A");
  write_file("scripts/b.js", "B");
  write_file("scripts/x.txt", "inside");
  write_file("x.txt", "outside");
  write_file("scripts/C:a.js", "stream-free name");
  ASSERT_EQ(::mkdir(at("scripts/sub").c_str(), 0755), 0);
  write_file("scripts/sub/a.js", "never served");
  ASSERT_EQ(::mkdir(at("scripts/lib.js").c_str(), 0755), 0);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/scripts/a.js", 200, "A"},
      {"/scripts/sub/a.js", 200, "A"},
      {"/scripts/a.js/", 200, "A"},
      {"/scripts/a\\b.js", 200, "B"},
      {"/scripts/a/b.js", 200, "B"},
      {"/scripts/..\\..\\x.txt", 200, "inside"},
      {"/scripts/C:a.js", 200, "stream-free name"},
      {"/scripts/missing.js", 404, kNoScript},
      {"/scripts/", 404, kNoScript},
      {"/scripts/\\", 404, kNoScript},
      // Folders open but can never be served, and are never listed.
      {"/scripts/.", 500, kCannotSeek},
      {"/scripts/..", 500, kCannotSeek},
      {"/scripts/..\\", 500, kCannotSeek},
      {"/scripts/sub", 500, kCannotSeek},
      {"/scripts/lib.js", 500, kCannotSeek},
      // Must not fall back to the file named before the NUL.
      {std::string("/scripts/a.js\0", 14), 500, kCannotOpen},
      {std::string("/scripts/missing.js\0", 20), 500, kCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w = request("GET", c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent_header.has("Last-Modified"), c.status == 200);
  }
}

TEST_F(ScriptHandlerTest, SymlinksAreFollowed) {
  write_file("scripts/real.js", "real");
  ASSERT_EQ(::symlink("real.js", at("scripts/alias.js").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.js", at("scripts/dangling.js").c_str()), 0);
  ASSERT_EQ(::symlink("loop.js", at("scripts/loop.js").c_str()), 0);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/scripts/alias.js", 200, "real"},
      {"/scripts/dangling.js", 404, kNoScript},
      // A loop is not a missing file: the open decides.
      {"/scripts/loop.js", 500, kCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w = request("GET", c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// One open decides what a status query and an open would have: a missing
// entry is 404, every other failure 500, and what opens but is no regular
// file cannot be served.
TEST_F(ScriptHandlerTest, TheOpenDecidesEveryOutcome) {
  ASSERT_EQ(::symlink("nowhere.js", at("scripts/dangling.js").c_str()), 0);
  ASSERT_EQ(::symlink("loop.js", at("scripts/loop.js").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", at("scripts/null").c_str()), 0);
  ASSERT_EQ(::mkdir(at("scripts/folder").c_str(), 0755), 0);
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"missing.js", 404, kNoScript},
      {"dangling.js", 404, kNoScript},
      {"loop.js", 500, kCannotOpen},
      {std::string(300, 'n'), 500, kCannotOpen},  // longer than a name may be
      {std::string("a.js\0", 5), 500, kCannotOpen},
      {"null", 500, kCannotSeek},  // a device, though Linux could position it
      {"folder", 500, kCannotSeek},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 40 ? "long name" : c.name);
    RecordingWriter w = request("GET", "/scripts/" + c.name);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// A file the server may not read. Root reads everything, so the handler runs
// in a child that has given up root.
TEST_F(ScriptHandlerTest, AnUnreadableFileCannotBeOpened) {
  write_file("scripts/secret.js", "secret");
  ASSERT_EQ(::chmod(at("scripts/secret.js").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("scripts").c_str(), 0755), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    RecordingWriter w = request("GET", "/scripts/secret.js");
    const std::string seen = std::to_string(w.status) + " " + w.body;
    (void)!::write(pipe_fds[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up root";
  EXPECT_EQ(seen, "500 " + kCannotOpen);
}

// A FIFO must neither hold the thread in open() (no writer) nor in a read
// (a writer that sends nothing). The handler runs on its own thread so a
// hang shows as a failure: opening the other end releases it.
TEST_F(ScriptHandlerTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(at("scripts/pipe").c_str(), 0644), 0);
  for (bool writer_attached : {false, true}) {
    SCOPED_TRACE(writer_attached ? "writer attached" : "no writer");
    int writer = writer_attached ? ::open(at("scripts/pipe").c_str(), O_RDWR | O_CLOEXEC) : -1;
    auto reply = std::async(std::launch::async, [this] { return request("GET", "/scripts/pipe"); });
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "handler blocked on the FIFO";
      int unblock = ::open(at("scripts/pipe").c_str(), O_RDWR | O_CLOEXEC);
      (void)!::write(unblock, "x", 1);
      ::close(unblock);
      if (writer >= 0) ::close(writer);
      writer = -1;
      reply.wait();
    }
    RecordingWriter w = reply.get();
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, kCannotSeek);
    if (writer >= 0) ::close(writer);
  }
}

}  // namespace
