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
#include "io/posix/adopted_listener.h"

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

// The descriptor's own address, then the listener made of it.
host::Listening finish_listener(std::string_view address, UniqueFd fd) {
  host::Listening l;
  socklen_t len = sizeof l.local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&l.local), &len) != 0) {
    l.result = host::listen_failure(address, "getsockname", errno);
    return l;
  }
  l.result.listener.emplace();
  l.result.listener->fd = std::move(fd);
  return l;
}

}  // namespace

host::Listening host::listen_on(std::string_view address, const sockaddr_storage& where) {
  Listening l;
  const int family = where.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int zero = 0;
  if (!fd.valid() || (family == AF_INET6 &&
                      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)) {
    l.result = listen_failure(address, "socket", errno);
    l.family_missing = true;
    return l;
  }
  // SO_REUSEADDR lets a restarted server bind while old connections sit in
  // TIME_WAIT; on Linux it does not let a second listener share the port.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    l.result = listen_failure(address, "setsockopt", errno);
    return l;
  }
  const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), len) != 0) {
    l.result = listen_failure(address, "bind", errno);
    return l;
  }
  set_connection_options(fd.get());
  // The largest backlog the host allows: it lowers this to its own maximum.
  if (::listen(fd.get(), INT_MAX) != 0) {
    l.result = listen_failure(address, "listen", errno);
    return l;
  }
  return finish_listener(address, std::move(fd));
}

ListenResult adopt_listener(int fd, std::string_view address) {
  UniqueFd owned(fd);
  int accepting = 0;
  int type = 0;
  int family = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0)
    return host::listen_failure(address, "getsockopt", errno);
  len = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof family;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
  if (accepting == 0 || type != SOCK_STREAM || (family != AF_INET && family != AF_INET6)) {
    ListenResult r;
    r.error = "listen tcp ";
    r.error.append(address);
    r.error.append(": descriptor " + std::to_string(fd) + " is not a listening TCP socket");
    return r;
  }
  // Handed over open across exec; it is this process's alone from here on.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  set_connection_options(fd);
  host::Listening l = finish_listener(address, std::move(owned));
  if (l.result.listener) l.result.listener->local_address = host::listener_address_text(l.local);
  return std::move(l.result);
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

void host::close_listener(Listener& listener,
                          const std::function<void(const EventLoop::Incoming&)>&) {
  // Nothing is taken in advance here: what waits is in the socket's queue.
  listener.fd.reset();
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
