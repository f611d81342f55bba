// The listener and the accept loop: one thread of control per connection.

#include "io/server.h"

#include <arpa/inet.h>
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
#include <thread>
#include <vector>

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
}

// One loop per CPU this process may run on.
std::size_t loop_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The event loops and their threads; stopping them drops their connections.
class Loops {
 public:
  explicit Loops(const ServingConfig& config) {
    const std::size_t n = loop_count();
    for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(config));
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  ~Loops() {
    for (auto& loop : loops_) loop->stop();
    for (std::thread& t : threads_) t.join();
  }
  // Connections go to the loops in turn.
  void hand_over(const EventLoop::Incoming& in) {
    loops_[next_]->adopt(in);
    if (++next_ == loops_.size()) next_ = 0;
  }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

ListenResult listen_failure(std::string_view step, int err) {
  ListenResult r;
  r.error = "listen tcp :18123: ";
  r.error.append(step);
  r.error.append(": ");
  r.error.append(system_message(err));
  return r;
}

ListenResult finish_listener(UniqueFd fd) {
  set_connection_options(fd.get());
  if (::listen(fd.get(), INT_MAX) != 0) return listen_failure("listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return listen_failure("getsockname", errno);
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
  int port = std::atoi(std::string(port_text).c_str());
  int one = 1, zero = 0;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) {
    // SO_REUSEADDR lets a restarted server bind while old connections sit in
    // TIME_WAIT; on Linux it does not let a second listener share the port.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return listen_failure("setsockopt", errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return listen_failure("bind", errno);
    return finish_listener(std::move(fd));
  }
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure("socket", errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return listen_failure("setsockopt", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure("bind", errno);
  return finish_listener(std::move(fd));
}

ListenResult open_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure("bind", errno);
  return finish_listener(std::move(fd));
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
  Loops loops(config);
  std::chrono::milliseconds delay{0};
  for (;;) {
    EventLoop::Incoming in{};
    socklen_t len = sizeof in.peer;
    const int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&in.peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      std::string text =
          "accept tcp " + listener.local_address + ": accept: " + system_message(err);
      switch (classify_accept_error(err)) {
        case AcceptFailure::drop:
          // A pending connection that already failed: dropped without a log
          // line or a pause; the listener is fine.
          continue;
        case AcceptFailure::transient:
          delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay * 2, std::chrono::milliseconds(1000));
          config.log("http: Accept error: " + text + "; retrying in " + backoff_text(delay));
          std::this_thread::sleep_for(delay);
          continue;
        case AcceptFailure::fatal:
          listener.fd.reset();
          return text;
      }
    }
    delay = std::chrono::milliseconds(0);
    in.fd = fd;
    loops.hand_over(in);
  }
}

std::string system_message(int err) {
  char buf[256];
  const char* m = ::strerror_r(err, buf, sizeof buf);
  return m;
}

}  // namespace http
