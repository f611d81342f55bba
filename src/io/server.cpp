// The listener and the accept loop, which hands each connection to an event loop.

#include "io/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <csignal>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "io/connection.h"
#include "io/event_loop.h"

namespace http {
namespace {

// Linux copies these to every socket accept(2) returns, so setting them on
// the listener once saves five system calls per connection.
void set_connection_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // A connection is handed over only once its first bytes have come (or
  // after a second without any): the server is woken once per connection
  // instead of twice, and never reads a socket that has nothing yet.
  int defer_seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
}

// One loop per CPU this process may run on.
std::size_t loop_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The accept loop, run by the main thread's event loop: connections go to
// the loops in turn (the main thread's own among them); a failure that is
// retried pauses accepting for the back-off delay without holding up the
// connections of that loop; any other failure ends serving.
class Acceptor final : public ListenerWatch {
 public:
  // Connections taken per readiness event, so that a flood of them does not
  // keep the main thread's loop from its own connections.
  static constexpr int kPerEvent = 64;

  Acceptor(Listener& listener, const LogFn& log, std::vector<EventLoop*> loops)
      : listener_(listener), log_(log), loops_(std::move(loops)) {}

  bool start() { return loops_[0]->watch_listener(this, listener_.fd.get(), true); }

  void on_event(std::uint32_t) override {
    if (!pause_end_) accept_some();
  }
  std::optional<std::chrono::steady_clock::time_point> pause_end() const override {
    return pause_end_;
  }
  void on_pause_end() override {
    pause_end_.reset();
    if (loops_[0]->watch_listener(this, listener_.fd.get(), true)) accept_some();
  }
  bool failed() const override { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }

 private:
  void accept_some() {
    for (int i = 0; i < kPerEvent && !failure_ && !pause_end_; ++i) {
      EventLoop::Incoming in{};
      socklen_t len = sizeof in.peer;
      const int fd = ::accept4(listener_.fd.get(), reinterpret_cast<sockaddr*>(&in.peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        delay_ = std::chrono::milliseconds(0);
        in.fd = fd;
        hand_over(in);
        continue;
      }
      const int err = errno;
      // The listener does not block: "would block" is just nothing pending.
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      const std::string text =
          "accept tcp " + listener_.local_address + ": accept: " + common::system_message(err);
      switch (classify_accept_error(err)) {
        case AcceptFailure::drop:
          // A pending connection that already failed: dropped without a log
          // line or a pause; the listener is fine.
          continue;
        case AcceptFailure::transient:
          delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay_ * 2, std::chrono::milliseconds(1000));
          log_("http: Accept error: " + text + "; retrying in " + backoff_text(delay_));
          // Not watched while paused, or a listener still ready would wake
          // the loop again at once.
          loops_[0]->watch_listener(this, listener_.fd.get(), false);
          pause_end_ = std::chrono::steady_clock::now() + delay_;
          return;
        case AcceptFailure::fatal:
          listener_.fd.reset();
          failure_ = text;
          return;
      }
    }
  }

  void hand_over(const EventLoop::Incoming& in) {
    EventLoop* loop = loops_[next_];
    if (++next_ == loops_.size()) next_ = 0;
    if (loop == loops_[0])
      loop->start_connection(in);
    else
      loop->adopt(in);
  }

  Listener& listener_;
  const LogFn& log_;
  std::vector<EventLoop*> loops_;  // the first is the main thread's
  std::size_t next_ = 0;
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::steady_clock::time_point> pause_end_;
  std::optional<std::string> failure_;
};

// "listen tcp ADDRESS: STEP: MESSAGE", the address as it was asked for.
ListenResult listen_failure(std::string_view address, std::string_view step, int err) {
  ListenResult r;
  r.error = "listen tcp ";
  r.error.append(address);
  r.error.append(": ");
  r.error.append(step);
  r.error.append(": ");
  r.error.append(common::system_message(err));
  return r;
}

ListenResult finish_listener(std::string_view address, UniqueFd fd) {
  set_connection_options(fd.get());
  if (::listen(fd.get(), INT_MAX) != 0) return listen_failure(address, "listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return listen_failure(address, "getsockname", errno);
  ListenResult r;
  Listener l;
  l.local_address = address_text(ss);
  if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr))
      l.local_address = "[::]:" + std::to_string(ntohs(a6.sin6_port));
  }
  l.fd = std::move(fd);
  r.listener = std::move(l);
  return r;
}

}  // namespace

ListenResult open_listener(std::string_view port_text) {
  // The empty host part stands for all local addresses.
  std::string address = ":";
  address += port_text;
  int port = std::atoi(std::string(port_text).c_str());
  int one = 1, zero = 0;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) {
    // SO_REUSEADDR lets a restarted server bind while old connections sit in
    // TIME_WAIT; on Linux it does not let a second listener share the port.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return listen_failure(address, "setsockopt", errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return listen_failure(address, "bind", errno);
    return finish_listener(address, std::move(fd));
  }
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure(address, "socket", errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return listen_failure(address, "setsockopt", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure(address, "bind", errno);
  return finish_listener(address, std::move(fd));
}

ListenResult open_loopback_listener() {
  const std::string_view address = "127.0.0.1:0";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure(address, "socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure(address, "bind", errno);
  return finish_listener(address, std::move(fd));
}

int listener_port(const Listener& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

AcceptFailure classify_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ETIMEDOUT:
      return AcceptFailure::transient;
    // The pending connection failed before it was taken (Linux reports the
    // network errors of the new socket here); the listener is fine.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::drop;
    default:
      return AcceptFailure::fatal;
  }
}

std::string backoff_text(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string serve_connections(Listener& listener, Handler handler, LogFn log,
                              BodyWanted body_wanted) {
  const ServingConfig config{std::move(handler), std::move(body_wanted), std::move(log)};
  // The main thread runs the first loop and the accept loop with it; the
  // other loops run on threads of their own.
  std::vector<std::unique_ptr<EventLoop>> loops;
  const std::size_t n = loop_count();
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<EventLoop>(config));
  std::vector<EventLoop*> order;
  order.reserve(n);
  for (auto& loop : loops) order.push_back(loop.get());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([l = loops[i].get()] { l->run(); });

  const int flags = ::fcntl(listener.fd.get(), F_GETFL);
  ::fcntl(listener.fd.get(), F_SETFL, flags | O_NONBLOCK);
  Acceptor acceptor(listener, config.log, order);
  if (acceptor.start()) loops[0]->run();
  std::string failure = acceptor.failed() ? acceptor.failure()
                                          : "accept tcp " + listener.local_address +
                                                ": epoll_ctl: " + common::system_message(errno);
  listener.fd.reset();
  // Serving has ended: the connections are dropped, not waited for.
  for (auto& loop : loops) loop->stop();
  for (std::thread& t : threads) t.join();
  return failure;
}

}  // namespace http
