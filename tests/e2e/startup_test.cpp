// The real program on its fixed port: folder, banner, listen failure, Ctrl+C.
//
// The program is the one built beside this test unless SCRIPT_SERVER_PROGRAM
// names another, and SCRIPT_SERVER_LAUNCHER names a program to start it with:
// the Windows build runs as SCRIPT_SERVER_LAUNCHER=wine
// SCRIPT_SERVER_PROGRAM=.../script-server.exe (make e2e-windows), inside a
// network namespace whose wineserver is already running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner = "服务器已启动，监听端口: 18123\n";

using test_support::slurp;

std::string from_environment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// The program to run, and what starts it ("" to run it directly).
const std::string kProgram = from_environment("SCRIPT_SERVER_PROGRAM", SCRIPT_SERVER_BINARY);
const std::string kLauncher = from_environment("SCRIPT_SERVER_LAUNCHER", "");

// The words that start the program, with the arguments it must ignore.
std::vector<std::string> command_words() {
  std::vector<std::string> words;
  if (!kLauncher.empty()) words.push_back(kLauncher);
  words.insert(words.end(), {kProgram, "--port", "1", "extra"});
  return words;
}

// The same, as one line for sh -c.
std::string command_line() {
  std::string line = "exec";
  for (const std::string& word : command_words()) {
    line += " '";
    for (char ch : word) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += "'";
  }
  return line;
}

[[noreturn]] void exec_words(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(98);
}

// Where the program's standard output or error goes: a file in its folder,
// a pipe the test reads, or a pipe whose reading end is already closed.
enum class Output { file, pipe, closed_pipe };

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
    int live_pipe[2];
    if (::pipe(live_pipe) != 0) return;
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
      auto target = [&](Output to, const char* file) {
        switch (to) {
          case Output::file:
            return ::open(file, O_CREAT | O_WRONLY | O_TRUNC, 0644);
          case Output::pipe:
            return live_pipe[1];
          case Output::closed_pipe:
            break;
        }
        return dead_pipe[1];
      };
      ::dup2(target(out_to, "stdout.txt"), 1);
      ::dup2(target(err_to, "stderr.txt"), 2);
      ::close(dead_pipe[0]);
      ::close(live_pipe[0]);
      exec_words(command_words());
    }
    ::close(dead_pipe[0]);
    ::close(dead_pipe[1]);
    ::close(live_pipe[1]);
    pipe_ = live_pipe[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  // Sends a signal (SIGINT: Ctrl+C, which Wine gives a Windows program as
  // its console's Ctrl+C).
  void signal(int number) const { ::kill(pid_, number); }
  // What the program wrote to the pipe on its standard output, up to its
  // first line feed or until the timeout passes.
  std::string read_pipe_line(std::chrono::milliseconds timeout) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!got.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipe_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(pipe_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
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
  int pipe_ = -1;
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

// Bounds that leave room for a launcher's cold start (seconds under Wine).
bool wait_for_port_free(int port) {
  for (int i = 0; i < 3000; ++i) {
    if (!port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 3000; ++i) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class StartupTest : public ::testing::Test {
 protected:
  // Under Wine the port is let go a moment after the program ends.
  void SetUp() override {
    ASSERT_TRUE(wait_for_port_free(18123)) << "another process holds port 18123";
  }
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
      std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp :18123: bind: [^\r\n]+\n")))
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
  if (!kLauncher.empty())
    GTEST_SKIP() << "started by " << kLauncher << ", whose own address space (Wine's loader "
                 << "and libraries) is what a limit would measure, not the program's";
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

namespace {

// The banner's bytes go out unchanged, whatever standard output is, when it
// is no console: UTF-8, a bare line feed, no byte-order mark.
TEST_F(StartupTest, TheBannerOnAFileOrPipeIsItsUtf8BytesUnchanged) {
  for (Output out : {Output::file, Output::pipe}) {
    SCOPED_TRACE(out == Output::file ? "file" : "pipe");
    Program program(dir_, out, Output::file);
    ASSERT_TRUE(wait_for_port(18123));
    const std::string banner =
        out == Output::file ? program.out() : program.read_pipe_line(std::chrono::seconds(5));
    EXPECT_EQ(banner, kBanner);
    EXPECT_EQ(banner.size(), 41u);
    EXPECT_EQ(banner.find('\r'), std::string::npos);
    EXPECT_FALSE(banner.starts_with("\xEF\xBB\xBF"));
  }
}

// Everything the terminal showed, without its control sequences and carriage returns.
std::string terminal_text(const std::string& raw) {
  static const std::regex kControl(
      "\x1B\\[[0-9;?]*[ -/]*[@-~]|\x1B\\][^\x07\x1B]*(\x07|\x1B\\\\)|"
      "\x1B[()][0-9A-Za-z]|\x1B[=>78]|\r");
  return std::regex_replace(raw, kControl, "");
}

// The pids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Under a terminal the banner is written as text for the console (on
// Windows as wide characters), and shows as the same Chinese line.
TEST_F(StartupTest, UnderATerminalTheBannerShowsAsTheSameText) {
  const pid_t script = ::fork();
  if (script == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(99);
    const int out = ::open("terminal.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // script(1) runs the program on a terminal of its own; the child's
    // terminal must show UTF-8 text as such.
    ::setenv("LANG", "C.UTF-8", 1);
    ::execlp("script", "script", "-qec", command_line().c_str(), "/dev/null", nullptr);
    ::_exit(98);
  }
  ASSERT_GT(script, 0);
  const bool listening = wait_for_port(18123);
  std::string shown;
  for (int i = 0; i < 500 && shown.find("18123\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = terminal_text(slurp(dir_ / "terminal.txt"));
  }
  // The program is script's child; ending it ends script.
  for (pid_t child : children_of(script)) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(script, &status, 0);
  EXPECT_TRUE(listening);
  EXPECT_NE(shown.find(kBanner), std::string::npos) << slurp(dir_ / "terminal.txt");
}

// Ctrl+C ends the program at once, with nothing on standard error.
TEST_F(StartupTest, CtrlCEndsItQuietly) {
  Program program(dir_);
  ASSERT_TRUE(wait_for_port(18123));
  ASSERT_TRUE(test_support::exchange(18123, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  program.signal(SIGINT);
  const int status = program.wait_exit(std::chrono::seconds(20));
  EXPECT_NE(status, -1) << "still running after Ctrl+C";
  // Ended by the signal, not by a clean exit. A launched program's status
  // is the launcher's to give: Wine reports 0 where Windows would give
  // STATUS_CONTROL_C_EXIT.
  if (kLauncher.empty()) {
    EXPECT_EQ(status, 128 + SIGINT);
  }
  EXPECT_EQ(program.err(), "");
  EXPECT_TRUE(wait_for_port_free(18123));
}

}  // namespace
