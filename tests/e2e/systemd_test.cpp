// The real program as systemd runs it: on a listening socket handed over
// (LISTEN_FDS, LISTEN_PID), telling READY=1 and STOPPING=1 on the datagram
// socket NOTIFY_SOCKET names, and ending in order on SIGTERM. The test
// plays systemd's part; systemd-socket-activate, where installed, plays it
// once more. Without these variables nothing changes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::slurp;

const std::string kProgram = SCRIPT_SERVER_BINARY;

// A listening socket on 127.0.0.1 with a port of the host's choosing, as a
// socket unit holds it; or on all addresses of `port`.
int listening_socket(int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(port == 0 ? INADDR_LOOPBACK : INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// systemd's end of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // The next notification, or "" when none comes within `limit`.
  std::string next(std::chrono::milliseconds limit = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_;
};

// The program in `dir`, its output in files there; as systemd starts it when
// `listener` (handed over as descriptor 3) or `notify` is given.
class Service {
 public:
  Service(const std::string& dir, int listener, const NotifySocket* notify,
          const std::vector<std::string>& launcher = {})
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    ::dup2(::open("stdout.txt", O_CREAT | O_WRONLY | O_APPEND, 0644), 1);
    ::dup2(::open("stderr.txt", O_CREAT | O_WRONLY | O_APPEND, 0644), 2);
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET"})
      ::unsetenv(name);
    if (listener >= 0) {
      // Handed over open across exec, as descriptor 3.
      if (::dup2(listener, 3) != 3) ::_exit(98);
      ::fcntl(3, F_SETFD, 0);
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    }
    if (notify != nullptr) ::setenv("NOTIFY_SOCKET", notify->path().c_str(), 1);
    std::vector<std::string> words = launcher;
    words.push_back(kProgram);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(97);
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  // The exit status (128 + N for signal N), or -1 while it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }
  std::string err() const { return slurp(dir_ + "/stderr.txt"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A body no shorter or shifted copy could pass for.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// A raw connection to 127.0.0.1:port with a request sent, not read yet.
int send_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or `limit` passes); closes fd.
std::string read_to_end(int fd, std::chrono::milliseconds limit = 30s) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string body_of(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

const std::string kGetA = "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.put("scripts/a.js", "console.log('a');\n");
    ::signal(SIGPIPE, SIG_IGN);
  }
  test_support::TempFolder folder_;
  const std::string dir_ = folder_.path();
};

// Ready once it serves on the socket handed over (and on no port of its
// own); SIGTERM lets a download in flight finish, says it is stopping and
// exits 0.
TEST_F(SystemdTest, ServesTheHandedOverSocketTellsReadinessAndStopsInOrder) {
  const std::string big = patterned(24 << 20);
  folder_.put("scripts/big.bin", big);
  const int listener = listening_socket();
  ASSERT_GE(listener, 0);
  const int port = port_of(listener);
  NotifySocket notify(dir_ + "/notify");
  Service service(dir_, listener, &notify);
  EXPECT_EQ(notify.next(), "READY=1");
  const auto a = test_support::exchange(port, kGetA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "console.log('a');\n");
  EXPECT_FALSE(port_accepts(18123)) << "it opened a listener of its own";

  const int download = send_request(port, "GET /scripts/big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_GE(download, 0);
  pollfd started{download, POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, 10000), 1);
  service.signal(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_TRUE(body_of(read_to_end(download)) == big) << "the download was cut";
  EXPECT_EQ(service.wait_exit(20s), 0);
  EXPECT_EQ(service.err(), "");
  ::close(listener);
}

// Connections made while no server runs wait in the socket's queue and are
// served once it starts: so a restart refuses none. Clients go on through
// a stop and a start; every one of them gets its script.
TEST_F(SystemdTest, ARestartRefusesNoConnection) {
  const int listener = listening_socket();
  ASSERT_GE(listener, 0);
  const int port = port_of(listener);
  NotifySocket notify(dir_ + "/notify");

  // Made before any server runs.
  std::vector<int> early;
  for (int i = 0; i < 8; ++i) early.push_back(send_request(port, kGetA));
  std::optional<Service> first(std::in_place, dir_, listener, &notify);
  ASSERT_EQ(notify.next(), "READY=1");
  for (const int fd : early) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(body_of(read_to_end(fd)), "console.log('a');\n");
  }

  std::atomic<bool> go_on{true};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (go_on.load()) {
        const int fd = send_request(port, kGetA);
        if (fd >= 0 && body_of(read_to_end(fd, 20s)) == "console.log('a');\n")
          served.fetch_add(1);
        else
          failed.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const int before = served.load();
  first->signal(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(first->wait_exit(20s), 0);
  const auto down = std::chrono::steady_clock::now();
  // Down for a moment, as a restart is.
  std::this_thread::sleep_for(200ms);
  Service second(dir_, listener, &notify);
  ASSERT_EQ(notify.next(), "READY=1");
  const auto up = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  go_on.store(false);
  for (std::thread& t : clients) t.join();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(20s), 0);
  ::close(listener);

  std::printf(
      "restart: %d requests served (%d before the stop), %d failed; no server for %.0f ms\n",
      served.load(), before, failed.load(),
      std::chrono::duration<double, std::milli>(up - down).count());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), before);
}

// Told to notify but given no socket, it opens its own; a listen failure
// still ends it with its log line and status 1, and it says it is stopping.
TEST_F(SystemdTest, WithoutASocketItListensItselfAndAFailureStillEndsIt) {
  NotifySocket notify(dir_ + "/notify");
  {
    Service service(dir_, -1, &notify);
    EXPECT_EQ(notify.next(), "READY=1");
    const auto a = test_support::exchange(18123, kGetA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "console.log('a');\n");
    service.signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(service.wait_exit(20s), 0);
  }
  const int holder = listening_socket(18123);
  ASSERT_GE(holder, 0);
  Service held(dir_, -1, &notify);
  EXPECT_EQ(held.wait_exit(20s), 1);
  ::close(holder);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_TRUE(std::regex_match(
      held.err(),
      std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen tcp :18123: bind: [^\r\n]+\n")))
      << held.err();
}

// Started by hand it sets up no handling of SIGTERM: the host ends it at once.
TEST_F(SystemdTest, StartedByHandSigtermEndsItAtOnce) {
  Service service(dir_, -1, nullptr);
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    listening = port_accepts(18123);
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(20s), 128 + SIGTERM);
  EXPECT_EQ(service.err(), "");
}

// systemd's own tool hands over the socket: the connection that made it
// start the program, and those after it, are served.
TEST_F(SystemdTest, SystemdSocketActivateHandsOverASocketThatIsServed) {
  if (std::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed (Debian package systemd)";
  // A port the host has just found free.
  const int probe = listening_socket();
  const int port = port_of(probe);
  ::close(probe);
  Service activator(dir_, -1, nullptr,
                    {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port)});
  std::vector<int> waiting;
  for (int i = 0; i < 500 && waiting.empty(); ++i) {
    const int fd = send_request(port, kGetA);
    if (fd >= 0)
      waiting.push_back(fd);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(waiting.size(), 1u) << "systemd-socket-activate did not listen";
  for (int i = 0; i < 4; ++i) waiting.push_back(send_request(port, kGetA));
  for (const int fd : waiting) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(body_of(read_to_end(fd)), "console.log('a');\n");
  }
  // The program runs in the tool's place: SIGTERM reaches it.
  activator.signal(SIGTERM);
  EXPECT_EQ(activator.wait_exit(20s), 0);
  // The tool's own lines only: none of the program's dated log lines.
  EXPECT_FALSE(std::regex_search(activator.err(), std::regex("\\d{4}/\\d\\d/\\d\\d ")))
      << activator.err();
}

}  // namespace
