#pragma once

// Drives one whole connection through the real event loop, connection state
// machine, route table and script handler, over a socket pair, on the
// calling thread: the client side writes, half-closes, reads or stops
// reading as an input says, and the loop is run pass by pass in between, so
// a run is bounded and as repeatable as the kernel allows.
//
// Input: an optional control prefix, then the bytes to send. The prefix is
// kControl and four bytes:
//   flags  bits 0-1: the end (0, 3: half-close and read to the close;
//                    1: stay open, read until quiet; 2: close at once)
//          bit 2: send everything before the server runs at all
//          bits 4-7: k > 0 cuts every segment into writes of k*k bytes
//   buffer the send buffer of both ends: 0 the default, else 4096+256*b bytes
//   limit  the client stops reading after 256*l bytes (0: never)
//   repeat the last segment goes 1+16*r*r times, up to kRepeatBytes in all:
//          heads past their allowance and bodies past the unread-body limit
//          from small inputs
// The bytes to send are split into writes at "\n--MARK--\n", the separator
// of the shared seed streams, which therefore work as seeds unchanged.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariants_connection.h"
#include "io/event_loop.h"
#include "script/script_handler.h"
#include "serving/router.h"

namespace fuzz {

struct ConnectionPlan {
  enum class End { half_close, stay_open, close };
  End end = End::half_close;
  bool run_between_writes = true;
  std::size_t piece = 0;  // 0: each segment in one write
  int send_buffer = 0;    // 0: the system's default
  std::size_t read_limit = SIZE_MAX;
  std::size_t repeat = 1;
  std::vector<std::string_view> segments;
};

inline constexpr unsigned char kControl = 0xF7;
inline constexpr std::size_t kRepeatBytes = 1200 * 1024;
inline constexpr std::string_view kSegmentMark = "\n--MARK--\n";

inline ConnectionPlan connection_plan(std::string_view input) {
  ConnectionPlan plan;
  if (input.size() >= 5 && static_cast<unsigned char>(input[0]) == kControl) {
    const auto flags = static_cast<unsigned char>(input[1]);
    const auto buffer = static_cast<unsigned char>(input[2]);
    const auto limit = static_cast<unsigned char>(input[3]);
    const auto repeat = static_cast<std::size_t>(static_cast<unsigned char>(input[4]));
    constexpr ConnectionPlan::End kEnds[] = {
        ConnectionPlan::End::half_close, ConnectionPlan::End::stay_open, ConnectionPlan::End::close,
        ConnectionPlan::End::half_close};
    plan.end = kEnds[flags & 3];
    plan.run_between_writes = (flags & 4) == 0;
    plan.piece = static_cast<std::size_t>(flags >> 4) * (flags >> 4);
    plan.send_buffer = buffer == 0 ? 0 : 4096 + 256 * buffer;
    plan.read_limit = limit == 0 ? SIZE_MAX : 256u * limit;
    plan.repeat = 1 + 16 * repeat * repeat;
    input.remove_prefix(5);
  }
  for (;;) {
    const std::size_t mark = input.find(kSegmentMark);
    if (!input.substr(0, mark).empty()) plan.segments.push_back(input.substr(0, mark));
    if (mark == std::string_view::npos) break;
    input.remove_prefix(mark + kSegmentMark.size());
  }
  return plan;
}

class ConnectionDriver {
 public:
  // Passes the loop may take to go quiet; only a server that never stops
  // working reaches it.
  static constexpr int kMaxPasses = 100000;

  ConnectionDriver() {
    // As the program does: a reset peer must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/fuzz-connection-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fatal("cannot make a temporary folder");
    root_ = pattern;
    const std::string scripts = root_ + "/scripts";
    std::filesystem::create_directory(scripts);
    // Small, just past the 2 KiB body buffer, past the inline-file size and
    // empty: automatic lengths, chunking, file ranges, multipart ranges.
    std::string page = "<!DOCTYPE html>\n<html><body>\n";
    while (page.size() < 2100) page += "<p>line " + std::to_string(page.size()) + "</p>\n";
    std::string big;
    for (std::size_t i = 0; big.size() < 40000; ++i) big += "row " + std::to_string(i) + "\n";
    const std::pair<const char*, std::string> files[] = {
        {"a.js", "console.log('a');\n"}, {"page.html", page}, {"big.txt", big}, {"empty.txt", ""}};
    for (const auto& [name, content] : files) {
      std::ofstream(scripts + "/" + name, std::ios::binary) << content;
      files_["/scripts/" + std::string(name)] = content;
    }
    routes_.register_route("/scripts/", script::ScriptHandler(scripts));
    routes_.freeze();
    config_.handler = [this](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
      routes_.route_request(w, req, ctx);
    };
    config_.log = [this](std::string_view line) { log_.emplace_back(line); };
    // The wait after a half-close is for a peer across a network; here it
    // would only make every such input take half a second.
    config_.linger = std::chrono::milliseconds(0);
    loop_ = std::make_unique<http::EventLoop>(config_);
    auto& peer = reinterpret_cast<sockaddr_in&>(peer_);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(40000);
  }

  ~ConnectionDriver() {
    loop_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;

  const std::map<std::string, std::string>& files() const { return files_; }

  // Runs one connection; a problem of the run itself (the server kept a
  // connection open, logged a failure) comes back in `problem`.
  Exchange run(std::string_view input, std::string& problem) {
    const ConnectionPlan plan = connection_plan(input);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      fatal("socketpair failed");
    if (plan.send_buffer > 0) {
      for (int fd : fds)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &plan.send_buffer, sizeof plan.send_buffer);
    }
    Session s;
    s.fd = fds[1];
    s.read_limit = plan.read_limit;
    loop_->start_connection({fds[0], peer_});

    std::vector<std::string_view> segments = plan.segments;
    std::string repeated;
    if (plan.repeat > 1 && !segments.empty()) {
      const std::string_view last = segments.back();
      const std::size_t times =
          std::min(plan.repeat, std::max<std::size_t>(1, kRepeatBytes / last.size()));
      // By doubling: a million one-byte appends would cost more than the run.
      repeated.reserve(times * last.size());
      repeated = last;
      while (repeated.size() * 2 <= times * last.size()) repeated += repeated;
      repeated.append(repeated.data(), times * last.size() - repeated.size());
      segments.back() = repeated;
      s.sent.reserve(repeated.size() + input.size());
    }
    bool writing = true;
    for (std::string_view segment : segments) {
      // At most about 64 writes a segment, however small the pieces.
      const std::size_t piece =
          plan.piece == 0 ? segment.size() : std::max(plan.piece, segment.size() / 64);
      while (writing && !segment.empty()) {
        const std::size_t n = std::min(piece, segment.size());
        writing = send_all(s, segment.substr(0, n));
        segment.remove_prefix(n);
        if (writing && plan.run_between_writes) run_until_quiet(s);
      }
    }
    switch (plan.end) {
      case ConnectionPlan::End::half_close:
        ::shutdown(s.fd, SHUT_WR);
        break;
      case ConnectionPlan::End::stay_open:
        break;
      case ConnectionPlan::End::close:
        close_client(s);
        break;
    }
    run_until_quiet(s);
    if (plan.end == ConnectionPlan::End::half_close && !s.ended && !s.stopped_reading)
      problem = "the server did not close after the client's half-close";
    close_client(s);
    // Once the client is gone the server must let go of the connection.
    for (int i = 0; i < 64 && loop_->has_connections(); ++i) loop_->run_pass(0);
    if (loop_->has_connections() && problem.empty())
      problem = "the server kept the connection after the client closed";
    if (!log_.empty() && problem.empty()) problem = "the server logged: " + log_.front();
    log_.clear();

    Exchange ex;
    ex.sent = std::move(s.sent);
    ex.received = std::move(s.received);
    ex.ended = s.ended;
    ex.complete =
        plan.end == ConnectionPlan::End::half_close && writing && s.ended && !s.stopped_reading;
    ex.stayed_open = plan.end == ConnectionPlan::End::stay_open && writing && !s.stopped_reading;
    return ex;
  }

  // Runs the input and checks it; an empty result when every invariant held.
  std::string check(std::string_view input) {
    std::string problem;
    const Exchange ex = run(input, problem);
    if (problem.empty()) problem = check_exchange(ex, files_);
    if (!problem.empty()) {
      problem += "\n  sent " + std::to_string(ex.sent.size()) +
                 " bytes: " + printable(std::string_view(ex.sent).substr(0, 300)) +
                 "\n  received " + std::to_string(ex.received.size()) +
                 " bytes: " + printable(std::string_view(ex.received).substr(0, 600));
    }
    return problem;
  }

 private:
  struct Session {
    int fd = -1;
    std::size_t read_limit = SIZE_MAX;
    std::string sent;
    std::string received;
    bool ended = false;
    bool stopped_reading = false;
  };

  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "connection driver: %s\n", what);
    std::abort();
  }

  static void close_client(Session& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }

  // Reads what has come, unless the client stopped reading; whether
  // anything (bytes or the close) came.
  static bool read_some(Session& s) {
    if (s.fd < 0 || s.ended) return false;
    if (s.received.size() >= s.read_limit) {
      s.stopped_reading = true;
      return false;
    }
    char buf[65536];
    const std::size_t want = std::min(sizeof buf, s.read_limit - s.received.size());
    const ssize_t n = ::recv(s.fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      s.received.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    s.ended = true;  // the close, or a reset
    return true;
  }

  // Runs the loop and reads until two passes in a row change nothing: a
  // closed connection's socket goes only at the start of the next pass.
  void run_until_quiet(Session& s) {
    int quiet = 0;
    for (int i = 0; i < kMaxPasses; ++i) {
      const int work = loop_->run_pass(0);
      const bool got = read_some(s);
      quiet = work == 0 && !got ? quiet + 1 : 0;
      if (quiet == 2) return;
    }
    abort_on("the server never went quiet (" + std::to_string(kMaxPasses) + " passes)");
  }

  // Writes all of `bytes`, running the loop while the socket is full;
  // false once nothing more can be written (the server closed, or neither
  // side moves).
  bool send_all(Session& s, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.sent.append(bytes.substr(0, static_cast<std::size_t>(n)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      const std::size_t before = s.sent.size() + s.received.size();
      run_until_quiet(s);
      // Full both ways: try once more, as the quiet loop may have read.
      const ssize_t again = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (again > 0) {
        s.sent.append(bytes.substr(0, static_cast<std::size_t>(again)));
        bytes.remove_prefix(static_cast<std::size_t>(again));
        continue;
      }
      if (before == s.sent.size() + s.received.size()) return false;
    }
    return true;
  }

  std::string root_;
  std::map<std::string, std::string> files_;
  http::RouteTable routes_;
  http::ServingConfig config_;
  std::vector<std::string> log_;
  std::unique_ptr<http::EventLoop> loop_;
  sockaddr_storage peer_{};
};

}  // namespace fuzz
