// The real program on its fixed port: folder, banner, listen failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner = "服务器已启动，监听端口: 18123\n";

using test_support::slurp;

// Where the program's standard output or error goes: a file in its folder,
// or a pipe whose reading end is already closed.
enum class Output { file, closed_pipe };

// The program in a fresh folder of its own, its output in files there.
class Program {
 public:
  // `address_space`: a limit on it in bytes, as prlimit --as sets; 0 for
  // none. `one_cpu`: the program may run on one CPU only (so it serves on
  // its main thread alone).
  explicit Program(const fs::path& dir, Output out_to = Output::file, Output err_to = Output::file,
                   std::uint64_t address_space = 0, bool one_cpu = false)
      : dir_(dir) {
    int dead_pipe[2];
    if (::pipe(dead_pipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(99);
      if (one_cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(96);
      }
      if (address_space != 0) {
        const rlimit limit{address_space, address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(97);
      }
      int out = out_to == Output::file ? ::open("stdout.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644)
                                       : dead_pipe[1];
      int err = err_to == Output::file ? ::open("stderr.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644)
                                       : dead_pipe[1];
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(dead_pipe[0]);
      ::execl(SCRIPT_SERVER_BINARY, SCRIPT_SERVER_BINARY, "--port", "1", "extra", nullptr);
      ::_exit(98);
    }
    ::close(dead_pipe[0]);
    ::close(dead_pipe[1]);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when still running after the timeout.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }
  // The address space it takes, in bytes (VmSize).
  std::uint64_t address_space() const {
    std::istringstream status(slurp(fs::path("/proc") / std::to_string(pid_) / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool wait_for_port_free(int port) {
  for (int i = 0; i < 500; ++i) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 500; ++i) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(port_accepts(18123)) << "another process holds port 18123"; }
  test_support::TempFolder folder_;
  fs::path dir_ = folder_.path();
};

TEST_F(StartupTest, CreatesTheFolderPrintsTheBannerAndServes) {
  Program program(dir_);
  ASSERT_TRUE(wait_for_port(18123));
  EXPECT_TRUE(fs::is_directory(dir_ / "scripts"));
  EXPECT_EQ(program.out(), kBanner);
  EXPECT_EQ(program.out().size(), 41u);

  std::ofstream(dir_ / "scripts" / "app.js") << "console.log(1);\n";
  auto r = test_support::exchange(18123, "GET /scripts/app.js HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "console.log(1);\n");
  auto missing = test_support::exchange(18123, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(program.err(), "");
}

TEST_F(StartupTest, AnExistingPlainFileNamedScriptsIsLeftAlone) {
  std::ofstream(dir_ / "scripts") << "keep";
  Program program(dir_);
  ASSERT_TRUE(wait_for_port(18123));
  EXPECT_EQ(slurp(dir_ / "scripts"), "keep");
  auto r = test_support::exchange(18123, "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
}

TEST_F(StartupTest, AHeldPortEndsWithOneLogLineAndStatusOne) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier tests may leave connections to the port in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(18123);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  Program program(dir_);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(10)), 1);
  ::close(holder);
  EXPECT_EQ(program.out(), kBanner);
  std::string err = program.err();
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp :18123: bind: [^\n]+\n")))
      << err;
}

}  // namespace

namespace {

// Holds port 18123 the way another server would.
int hold_port() {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(18123);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(holder, 1) != 0) {
    ::close(holder);
    return -1;
  }
  return holder;
}

// Nobody reads the banner: its write fails and the server listens anyway.
TEST_F(StartupTest, AClosedPipeOnStandardOutputDoesNotStopIt) {
  Program program(dir_, Output::closed_pipe, Output::file);
  ASSERT_TRUE(wait_for_port(18123)) << "exit " << program.wait_exit(std::chrono::seconds(0));
  auto r = test_support::exchange(18123, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Nobody reads the log: the listen failure still ends with status 1.
TEST_F(StartupTest, AClosedPipeOnStandardErrorStillExitsWithOne) {
  int holder = hold_port();
  ASSERT_GE(holder, 0);
  Program program(dir_, Output::file, Output::closed_pipe);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(10)), 1);
  ::close(holder);
  EXPECT_EQ(program.out(), kBanner);
}

}  // namespace

namespace {

// A head that needs more memory than the process may take fails that
// connection alone: a panic line with its trace, no reply, and everyone else
// served as before. On one CPU the program serves on its main thread alone,
// so its address space grows only as it allocates.
TEST_F(StartupTest, RunningOutOfMemoryEndsOnlyThatConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  fs::create_directory(dir_ / "scripts");
  std::ofstream(dir_ / "scripts" / "a.js") << "a();\n";
  const std::string get = "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n";
  std::uint64_t settled = 0;
  {
    // What the server takes once every loop has served.
    Program probe(dir_, Output::file, Output::file, 0, true);
    ASSERT_TRUE(wait_for_port(18123));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(test_support::exchange(18123, get));
    settled = probe.address_space();
  }
  ASSERT_GT(settled, 0u);
  ASSERT_TRUE(wait_for_port_free(18123));
  Program program(dir_, Output::file, Output::file, settled + 512 * 1024, true);
  ASSERT_TRUE(wait_for_port(18123)) << program.err();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(test_support::exchange(18123, get));

  // About 1 MiB of small fields: within the head allowance, not the memory.
  std::string head = "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n";
  while (head.size() < 1040000) head += "x:\r\n";
  head += "\r\n";
  test_support::Client greedy(18123);
  greedy.send(head);
  EXPECT_EQ(greedy.read_all(), "");

  for (int i = 0; i < 4; ++i) {
    auto r = test_support::exchange(18123, get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "a();\n");
  }
  const std::string err = program.err();
  EXPECT_TRUE(std::regex_search(
      err, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: panic serving "
                      "127\\.0\\.0\\.1:\\d+: std::bad_alloc\n.+\n")))
      << err;
  EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(0)), -1) << "the server ended";
}

}  // namespace
