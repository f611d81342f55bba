#pragma once

// Drives one whole connection through the real event loop, connection state
// machine, route table and script handler, over a socket pair, on the
// calling thread: the client side writes, half-closes, reads or stops
// reading as an input says, and the loop is run pass by pass in between, so
// a run is bounded and as repeatable as the kernel allows. Each run has a
// loop of its own, so that nothing of one run reaches the next.
//
// Input: an optional control prefix, an optional fault block, then the bytes
// to send. The control prefix is kControl and four bytes:
//   flags  bits 0-1: the end (0, 3: half-close and read to the close;
//                    1: stay open, read until quiet; 2: close at once)
//          bit 2: send everything before the server runs at all
//          bits 4-7: k > 0 cuts every segment into writes of k*k bytes
//   buffer the send buffer of both ends: 0 the default, else 4096+256*b bytes
//   limit  the client stops reading after 256*l bytes (0: never)
//   repeat the last segment goes 1+16*r*r times, up to kRepeatBytes in all:
//          heads past their allowance and bodies past the unread-body limit
//          from small inputs
// The fault block is kFaults, a count n (at most kMaxFaultRules are used), a
// mode byte (bit 0: a second connection, the bystander, is served
// alongside), then n rules of three bytes for the host calls of the
// connection (see fault_rule):
//   call    which host call (kFaultCalls)
//   first   its occurrence that fails first, counted from 1: first+1
//   effect  bits 0-3: what happens (kFaultEffects of the call);
//           bits 4-7: t, how many occurrences in a row: t+1, every one from
//           then on for 15 (failures only)
// The bytes to send are split into writes at "\n--MARK--\n", the separator
// of the shared seed streams, which therefore work as seeds unchanged.

#include <dirent.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/host_faults.h"
#include "fuzz/invariants_connection.h"
#include "io/event_loop.h"
#include "script/script_handler.h"
#include "serving/router.h"

namespace fuzz {

namespace faults = common::faults;

struct ConnectionPlan {
  enum class End { half_close, stay_open, close };
  End end = End::half_close;
  bool run_between_writes = true;
  std::size_t piece = 0;  // 0: each segment in one write
  int send_buffer = 0;    // 0: the system's default
  std::size_t read_limit = SIZE_MAX;
  std::size_t repeat = 1;
  std::vector<std::string_view> segments;
  // Host faults for the connection, and whether a bystander runs beside it.
  std::vector<faults::Rule> faults;
  bool bystander = false;
};

inline constexpr unsigned char kControl = 0xF7;
inline constexpr unsigned char kFaults = 0xF8;
inline constexpr std::size_t kMaxFaultRules = 8;
inline constexpr std::size_t kRepeatBytes = 1200 * 1024;
inline constexpr std::string_view kSegmentMark = "\n--MARK--\n";

// The calls a rule may name, and what each may do. Every failure a host
// gives these calls on the way of a request, and every way they come back
// short; "interrupted" and the shortenings repeat a few times at most, as
// no host repeats them for ever.
inline constexpr faults::Call kFaultCalls[] = {
    faults::Call::receive, faults::Call::send,    faults::Call::send_file,
    faults::Call::watch,   faults::Call::open,    faults::Call::examine,
    faults::Call::read,    faults::Call::measure, faults::Call::allocate,
};

struct FaultEffect {
  faults::Fault::Kind kind;
  faults::Failure failure;  // of kind fail
  std::int64_t amount;      // of kind shorten and resize
};

inline std::vector<FaultEffect> fault_effects(faults::Call call) {
  using F = faults::Failure;
  using K = faults::Fault::Kind;
  const auto fail = [](F f) { return FaultEffect{K::fail, f, 0}; };
  const auto shorten = [](std::int64_t n) { return FaultEffect{K::shorten, F::io_error, n}; };
  const auto resize = [](std::int64_t n) { return FaultEffect{K::resize, F::io_error, n}; };
  switch (call) {
    case faults::Call::receive:
      return {fail(F::reset), fail(F::aborted), fail(F::interrupted),
              shorten(1),     shorten(7),       shorten(300)};
    case faults::Call::send:
      return {fail(F::reset),     fail(F::broken_pipe), fail(F::no_buffers),
              fail(F::no_memory), fail(F::io_error),    fail(F::interrupted),
              shorten(1),         shorten(100),         shorten(3000)};
    case faults::Call::send_file:
      return {fail(F::reset),    fail(F::broken_pipe), fail(F::no_buffers),  fail(F::no_memory),
              fail(F::io_error), fail(F::interrupted), fail(F::unsupported), shorten(0),
              shorten(1),        shorten(5000)};
    case faults::Call::watch:
      return {fail(F::no_memory), fail(F::no_buffers)};
    case faults::Call::open:
      return {fail(F::too_many_files), fail(F::access_denied), fail(F::interrupted),
              fail(F::no_memory), fail(F::io_error)};
    case faults::Call::examine:
      return {fail(F::io_error), fail(F::no_memory), resize(-1),           resize(-100),
              resize(1),         resize(100),        resize(-(1LL << 40)), resize(1LL << 40)};
    case faults::Call::read:
      return {fail(F::io_error), fail(F::interrupted), shorten(0), shorten(1), shorten(100)};
    case faults::Call::measure:
      return {fail(F::io_error)};
    case faults::Call::allocate:
    case faults::Call::accept:
      break;
  }
  return {fail(F::no_memory)};
}

// A rule from its three bytes.
inline faults::Rule fault_rule(unsigned char call, unsigned char first, unsigned char effect) {
  faults::Rule r;
  r.call = kFaultCalls[call % std::size(kFaultCalls)];
  r.first = 1u + first;
  const std::vector<FaultEffect> effects = fault_effects(r.call);
  const FaultEffect& e = effects[(effect & 0x0F) % effects.size()];
  r.fault.kind = e.kind;
  r.fault.amount = e.amount;
  if (e.kind == faults::Fault::Kind::fail) r.fault.error = faults::host_code(e.failure);
  const unsigned t = effect >> 4;
  const bool for_ever =
      t == 15 && e.kind == faults::Fault::Kind::fail && e.failure != faults::Failure::interrupted;
  r.times = for_ever ? faults::Rule::kEvery : std::min(t, 14u) + 1;
  return r;
}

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
  if (input.size() >= 3 && static_cast<unsigned char>(input[0]) == kFaults) {
    const std::size_t n =
        std::min<std::size_t>(static_cast<unsigned char>(input[1]), kMaxFaultRules);
    plan.bystander = (static_cast<unsigned char>(input[2]) & 1) != 0;
    input.remove_prefix(3);
    for (std::size_t i = 0; i < n && input.size() >= 3; ++i) {
      plan.faults.push_back(fault_rule(static_cast<unsigned char>(input[0]),
                                       static_cast<unsigned char>(input[1]),
                                       static_cast<unsigned char>(input[2])));
      input.remove_prefix(3);
    }
  }
  for (;;) {
    const std::size_t mark = input.find(kSegmentMark);
    if (!input.substr(0, mark).empty()) plan.segments.push_back(input.substr(0, mark));
    if (mark == std::string_view::npos) break;
    input.remove_prefix(mark + kSegmentMark.size());
  }
  return plan;
}

// Descriptors this process holds.
inline int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

class ConnectionDriver {
 public:
  // Passes the loop may take to go quiet; only a server that never stops
  // working reaches it.
  static constexpr int kMaxPasses = 100000;

  ConnectionDriver() {
    // As the program does: a reset peer must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    common::prepare_traces();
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
    peer_ = loopback_peer(40000);
    bystander_peer_ = loopback_peer(40001);
    // What the server builds once for the whole process (the extension
    // table) is built now, so that every run gives back all it takes.
    std::string ignored;
    run("GET /scripts/a.js HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /scripts/big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1,5-9\r\n\r\n"
        "GET /scripts/empty.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
        ignored);
  }

  ~ConnectionDriver() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;

  const std::map<std::string, std::string>& files() const { return files_; }

  // Runs one connection (and its bystander, if asked for); a problem of the
  // run itself (the server kept a connection open, leaked a descriptor,
  // logged what it should not have, harmed the bystander) comes back in
  // `problem`.
  // `with_faults` false: the same run without the fault block's faults.
  Exchange run(std::string_view input, std::string& problem, bool with_faults = true) {
    const ConnectionPlan plan = connection_plan(input);
    loop_ = std::make_unique<http::EventLoop>(config_);
    schedule_ = faults::Schedule();
    const int descriptors = open_descriptors();

    std::optional<Bystander> bystander;
    if (plan.bystander) bystander.emplace(start_bystander());
    if (with_faults) {
      for (const faults::Rule& r : plan.faults) schedule_.add(r);
    }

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
    schedule_.target(faults::Scope::key(fds[0]));
    {
      const faults::Armed armed(schedule_);
      loop_->start_connection({fds[0], peer_});
    }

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
        writing = send_all(s, segment.substr(0, n), bystander);
        segment.remove_prefix(n);
        if (writing && plan.run_between_writes) run_until_quiet(s, bystander);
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
    run_until_quiet(s, bystander);
    if (plan.end == ConnectionPlan::End::half_close && !s.ended && !s.stopped_reading)
      problem = "the server did not close after the client's half-close";
    close_client(s);
    if (bystander && problem.empty()) problem = finish_bystander(*bystander);
    // Once the clients are gone the server must let go of the connections.
    for (int i = 0; i < 64 && loop_->has_connections(); ++i) pass();
    if (loop_->has_connections() && problem.empty())
      problem = "the server kept the connection after the client closed";
    // The files opened in the last pass close at the start of the next.
    pass();
    const int left = open_descriptors();
    if (left != descriptors && problem.empty())
      problem = "the server holds " + std::to_string(left - descriptors) +
                " more descriptors once its connections have ended";
    loop_.reset();

    if (problem.empty()) problem = check_log();
    std::vector<std::string>().swap(log_);

    Exchange ex;
    ex.sent = std::move(s.sent);
    ex.received = std::move(s.received);
    ex.ended = s.ended;
    ex.complete =
        plan.end == ConnectionPlan::End::half_close && writing && s.ended && !s.stopped_reading;
    ex.stayed_open = plan.end == ConnectionPlan::End::stay_open && writing && !s.stopped_reading;
    ex.faults = faults_seen();
    return ex;
  }

  // Runs the input and checks it; an empty result when every invariant held.
  // Faults that must leave the wire alone (interruptions, calls that do
  // less at a time) are checked against a run without them.
  std::string check(std::string_view input) {
    const long long allocated = faults::live_allocations();
    std::string problem;
    {
      const Exchange ex = run(input, problem);
      const std::uint32_t given = schedule_.faulted_total();
      if (problem.empty()) problem = check_exchange(ex, files_);
      if (problem.empty() && given > 0 && !ex.faults.disruptive) {
        std::string ignored;
        const Exchange plain = run(input, ignored, false);
        if (without_run_details(plain.received) != without_run_details(ex.received) ||
            plain.ended != ex.ended)
          problem = "faults that leave the wire alone changed it; without them came " +
                    std::to_string(plain.received.size()) +
                    " bytes: " + printable(std::string_view(plain.received).substr(0, 600));
      }
      if (!problem.empty()) {
        problem += "\n  sent " + std::to_string(ex.sent.size()) +
                   " bytes: " + printable(std::string_view(ex.sent).substr(0, 300)) +
                   "\n  received " + std::to_string(ex.received.size()) +
                   " bytes: " + printable(std::string_view(ex.received).substr(0, 600)) +
                   "\n  faults given: " + std::to_string(given);
      }
    }
    if (problem.empty() && faults::live_allocations() != allocated)
      problem = "the server holds " + std::to_string(faults::live_allocations() - allocated) +
                " more allocations once its loop has ended";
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

  // A second connection on the same loop, which no fault may touch: it
  // asks for the large file over small buffers, so that its reply goes out
  // turn by turn while the other connection runs, and once that one has
  // ended it asks for one more file and closes.
  struct Bystander {
    Session s;
    int server_fd = -1;
  };
  static constexpr std::size_t kBystanderRead = 2048;  // read per pass while the other runs

  static sockaddr_storage loopback_peer(std::uint16_t port) {
    sockaddr_storage ss{};
    auto& peer = reinterpret_cast<sockaddr_in&>(ss);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    return ss;
  }

  Bystander start_bystander() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      fatal("socketpair failed");
    const int small = 4096;
    for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bystander b;
    b.s.fd = fds[1];
    b.server_fd = fds[0];
    loop_->start_connection({fds[0], bystander_peer_});
    send_plain(b.s, "GET /scripts/big.txt HTTP/1.1\r\nHost: b\r\n\r\n");
    return b;
  }

  // What the bystander must have got: both files, whole, in order.
  std::string finish_bystander(Bystander& b) {
    const std::string first = "GET /scripts/big.txt HTTP/1.1\r\nHost: b\r\n\r\n";
    const std::string second =
        "GET /scripts/page.html HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    for (int i = 0, quiet = 0; i < kMaxPasses && !b.s.ended && quiet < 2; ++i) {
      const int work = pass();
      quiet = read_some(b.s, SIZE_MAX) || work != 0 ? 0 : quiet + 1;
    }
    send_plain(b.s, second);
    for (int i = 0, quiet = 0; i < kMaxPasses && !b.s.ended && quiet < 2; ++i) {
      const int work = pass();
      quiet = read_some(b.s, SIZE_MAX) || work != 0 ? 0 : quiet + 1;
    }
    close_client(b.s);
    Exchange ex;
    ex.sent = b.s.sent;
    ex.received = b.s.received;
    ex.ended = b.s.ended;
    ex.complete = b.s.ended;
    std::string problem = check_exchange(ex, files_);
    if (problem.empty() && (count_replies(ex.received) != 2 || !b.s.ended))
      problem = "the bystander did not get its two replies";
    if (problem.empty() && ex.sent != first + second) problem = "the bystander could not send";
    return problem.empty() ? "" : "a fault of one connection harmed another: " + problem;
  }

  static std::size_t count_replies(std::string_view received) {
    std::size_t n = 0;
    for (std::size_t at = received.find("HTTP/1.1 200 OK"); at != std::string_view::npos;
         at = received.find("HTTP/1.1 200 OK", at + 1))
      ++n;
    return n;
  }

  // The log lines the run may leave: a failed allocation of the connection
  // is a failure of the server's own work for it, logged with its peer; a
  // failure of any other host call is not logged.
  std::string check_log() const {
    const std::uint32_t refused = schedule_.faulted(faults::Call::allocate);
    const std::string panic = "http: panic serving 127.0.0.1:40000: std::bad_alloc\n";
    for (const std::string& line : log_) {
      if (refused == 0 || !line.starts_with(panic)) return "the server logged: " + line;
    }
    if (log_.size() > refused)
      return "the server logged " + std::to_string(log_.size()) + " lines for " +
             std::to_string(refused) + " failed allocations";
    // One failed allocation leaves the log line room enough to be written.
    if (refused == 1 && log_.empty()) return "a failed allocation was not logged";
    return "";
  }

  // What the run's faults may have done to the wire.
  FaultsSeen faults_seen() const {
    FaultsSeen seen;
    for (int i = 0; i < schedule_.rule_count(); ++i) {
      if (schedule_.given(i) == 0) continue;
      const faults::Rule& r = schedule_.rule(i);
      seen.disruptive = seen.disruptive || !leaves_wire_alone(r);
      seen.reported_smaller = seen.reported_smaller ||
                              (r.fault.kind == faults::Fault::Kind::resize && r.fault.amount < 0);
    }
    return seen;
  }

  // An interruption is made again, and a call that does less at a time is
  // made again for the rest: neither may change what the client gets. A
  // read or file send that finds nothing is the end of the file.
  static bool leaves_wire_alone(const faults::Rule& r) {
    if (r.fault.fails()) return r.fault.error == faults::host_code(faults::Failure::interrupted);
    if (r.fault.shortens())
      return r.fault.amount > 0 || r.call == faults::Call::receive || r.call == faults::Call::send;
    return false;
  }

  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "connection driver: %s\n", what);
    std::abort();
  }

  static void close_client(Session& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }

  // One pass of the loop, with the faults armed.
  int pass() {
    const faults::Armed armed(schedule_);
    return loop_->run_pass(0);
  }

  // Reads what has come, at most `most` bytes, unless the client stopped
  // reading; whether anything (bytes or the close) came.
  static bool read_some(Session& s, std::size_t most) {
    if (s.fd < 0 || s.ended) return false;
    if (s.received.size() >= s.read_limit) {
      s.stopped_reading = true;
      return false;
    }
    char buf[65536];
    const std::size_t want = std::min({sizeof buf, s.read_limit - s.received.size(), most});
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
  // closed connection's socket goes only at the start of the next pass. The
  // bystander reads a little in each pass.
  void run_until_quiet(Session& s, std::optional<Bystander>& b) {
    int quiet = 0;
    for (int i = 0; i < kMaxPasses; ++i) {
      const int work = pass();
      const bool got = read_some(s, SIZE_MAX);
      const bool other = b && read_some(b->s, kBystanderRead);
      quiet = work == 0 && !got && !other ? quiet + 1 : 0;
      if (quiet == 2) return;
    }
    abort_on("the server never went quiet (" + std::to_string(kMaxPasses) + " passes)");
  }

  // Writes bytes the socket takes at once (a request of the bystander).
  static void send_plain(Session& s, std::string_view bytes) {
    const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) s.sent.append(bytes.substr(0, static_cast<std::size_t>(n)));
  }

  // Writes all of `bytes`, running the loop while the socket is full;
  // false once nothing more can be written (the server closed, or neither
  // side moves).
  bool send_all(Session& s, std::string_view bytes, std::optional<Bystander>& b) {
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
      run_until_quiet(s, b);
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
  faults::Schedule schedule_;
  sockaddr_storage peer_{};
  sockaddr_storage bystander_peer_{};
};

}  // namespace fuzz
