// The listener and accepting on POSIX hosts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/host_faults.h"
#include "io/connection.h"
#include "io/listener_host.h"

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

// accept4(2), unless the fault seam fails it (test and fuzz builds).
int accept_connection(int listener, sockaddr_storage& peer, socklen_t& len) {
  if constexpr (common::faults::kBuilt) {
    const common::faults::Fault f = common::faults::injected(common::faults::Call::accept);
    if (f.fails()) {
      errno = f.error;
      return -1;
    }
  }
  return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
}

ListenResult finish_listener(std::string_view address, UniqueFd fd) {
  set_connection_options(fd.get());
  if (::listen(fd.get(), INT_MAX) != 0) return host::listen_failure(address, "listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return host::listen_failure(address, "getsockname", errno);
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
      return host::listen_failure(address, "setsockopt", errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return host::listen_failure(address, "bind", errno);
    return finish_listener(address, std::move(fd));
  }
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return host::listen_failure(address, "socket", errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return host::listen_failure(address, "setsockopt", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return host::listen_failure(address, "bind", errno);
  return finish_listener(address, std::move(fd));
}

ListenResult open_loopback_listener() {
  const std::string_view address = "127.0.0.1:0";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return host::listen_failure(address, "socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return host::listen_failure(address, "bind", errno);
  return finish_listener(address, std::move(fd));
}

int listener_port(const Listener& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

void interrupt_accepting(const Listener& listener) {
  interrupt_accepting(listener.fd.get());
}

void interrupt_accepting(net::Socket listener_socket) {
  ::shutdown(listener_socket, SHUT_RDWR);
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

std::size_t host::loop_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

void host::prepare_listener(Listener& listener) {
  const int flags = ::fcntl(listener.fd.get(), F_GETFL);
  ::fcntl(listener.fd.get(), F_SETFL, flags | O_NONBLOCK);
}

host::Taken host::take_connection(Listener& listener, EventLoop::Incoming& in) {
  socklen_t len = sizeof in.peer;
  const int fd = accept_connection(listener.fd.get(), in.peer, len);
  if (fd >= 0) {
    in.fd = fd;
    return Taken{Taken::Kind::connection};
  }
  const int err = errno;
  // The listener does not block: "would block" is just nothing pending.
  if (err == EAGAIN || err == EWOULDBLOCK) return Taken{};
  return Taken{Taken::Kind::failed, "accept", err};
}

}  // namespace http
