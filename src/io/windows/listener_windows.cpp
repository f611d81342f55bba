// The listener and accepting on Windows: a dual-stack socket that no other
// may share, with accepts posted in advance on the main loop's completion
// port.

#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, whose types they use.
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/host_faults.h"
#include "io/connection.h"
#include "io/listener_host.h"

namespace http {
namespace {

// Accepts kept posted at once: connections that arrive together are taken
// in one pass.
constexpr int kAcceptSlots = 16;

// Winsock for the process; prepare_process() starts it too, and a second
// start only counts up.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET new_socket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// No send delay; keep-alive probes after 15 s of quiet, then every 15 s (the
// number of probes is the host's own).
void set_connection_options(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive k{1, 15000, 15000};
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &ignored, nullptr, nullptr);
}

// Listens on the bound socket `s`, which is closed on failure, and makes it
// the listener with its accept slots.
host::Listening finish_listener(std::string_view address, SOCKET s) {
  host::Listening l;
  const char* failed_step = nullptr;
  int len = sizeof l.local;
  // The largest backlog there is: SOMAXCONN asks the host for its maximum.
  if (::listen(s, SOMAXCONN) != 0)
    failed_step = "listen";
  else if (::getsockname(s, reinterpret_cast<sockaddr*>(&l.local), &len) != 0)
    failed_step = "getsockname";
  if (failed_step != nullptr) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    l.result = host::listen_failure(address, failed_step, err);
    return l;
  }
  Listener listener;
  try {
    listener.fd.reset(net::adopt_socket(s));
    listener.fd.get()->family = l.local.ss_family;
    listener.fd.get()->slots.reset(new net::AcceptSlot[kAcceptSlots]);
    listener.fd.get()->slot_count = kAcceptSlots;
  } catch (const std::bad_alloc&) {
    if (!listener.fd.valid()) ::closesocket(s);
    l.result = host::listen_failure(address, "socket", ERROR_NOT_ENOUGH_MEMORY);
    return l;
  }
  l.result.listener = std::move(listener);
  return l;
}

}  // namespace

host::Listening host::listen_on(std::string_view address, const sockaddr_storage& where) {
  Listening l;
  if (!winsock_started()) {
    l.result = listen_failure(address, "socket", WSANOTINITIALISED);
    return l;
  }
  const int family = where.ss_family;
  const SOCKET s = new_socket(family);
  DWORD off = 0;
  if (s == INVALID_SOCKET ||
      (family == AF_INET6 && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                                          reinterpret_cast<const char*>(&off), sizeof off) != 0)) {
    const int err = ::WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    l.result = listen_failure(address, "socket", err);
    l.family_missing = true;
    return l;
  }
  // Exclusive use: without it a second socket could take the port over.
  // (SO_REUSEADDR would allow just that here, unlike on POSIX hosts.)
  BOOL on = TRUE;
  const char* failed_step = nullptr;
  const int len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    failed_step = "setsockopt";
  else if (::bind(s, reinterpret_cast<const sockaddr*>(&where), len) != 0)
    failed_step = "bind";
  if (failed_step != nullptr) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    l.result = listen_failure(address, failed_step, err);
    return l;
  }
  return finish_listener(address, s);
}

int listener_port(const Listener& listener) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (!listener.fd.valid() ||
      ::getsockname(listener.fd.get()->socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

void interrupt_accepting(const Listener& listener) {
  interrupt_accepting(listener.fd.get());
}

void interrupt_accepting(net::Socket listener_socket) {
  // The accepts still out end as cancelled, which ends the accept loop; the
  // mark keeps later ones from being posted, so an interrupt that comes
  // before the loop has posted any still ends it.
  listener_socket->accepting_interrupted.store(true);
  ::CancelIoEx(std::bit_cast<HANDLE>(listener_socket->socket), nullptr);
}

// A pending connection the client reset before it was taken is dropped.
// Running out of handles, buffers or memory is waited out as on other
// hosts: one burst of connections must not end serving. Anything else ends
// it.
AcceptFailure classify_accept_error(int err) {
  switch (err) {
    case ERROR_NETNAME_DELETED:
    case WSAECONNRESET:
      return AcceptFailure::drop;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return AcceptFailure::transient;
    default:
      return AcceptFailure::fatal;
  }
}

std::size_t host::loop_count() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
}

void host::prepare_listener(Listener&) {
  // Accepts are overlapped: the listener never blocks the loop.
}

namespace {

// The connection of a completed accept, made ready as the connections of
// the other hosts are.
host::Taken finish_accept(SOCKET listener, net::AcceptSlot& slot, EventLoop::Incoming& in) {
  SOCKET a = slot.accepted;
  slot.accepted = INVALID_SOCKET;
  slot.state = net::AcceptSlot::State::idle;
  if (slot.error != 0) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    return host::Taken{host::Taken::Kind::failed, "acceptex", slot.error};
  }
  u_long non_blocking = 1;
  if (::setsockopt(a, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&listener), sizeof listener) != 0 ||
      ::ioctlsocket(a, FIONBIO, &non_blocking) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(a);
    return host::Taken{host::Taken::Kind::failed, "setsockopt", err};
  }
  sockaddr* local = nullptr;
  sockaddr* peer = nullptr;
  int local_len = 0;
  int peer_len = 0;
  ::GetAcceptExSockaddrs(slot.addresses, 0, net::AcceptSlot::kAddressRoom,
                         net::AcceptSlot::kAddressRoom, &local, &local_len, &peer, &peer_len);
  if (peer != nullptr && peer_len > 0)
    std::memcpy(&in.peer, peer,
                std::min<std::size_t>(static_cast<std::size_t>(peer_len), sizeof in.peer));
  set_connection_options(a);
  in.fd = new (std::nothrow) net::SocketRecord(a);
  if (in.fd == nullptr) {
    ::closesocket(a);
    return host::Taken{host::Taken::Kind::failed, "acceptex", ERROR_NOT_ENOUGH_MEMORY};
  }
  if constexpr (common::faults::kBuilt) {
    // Test and fuzz builds: the seam may fail the completed accept, as the
    // last step of taking it, so that what follows a fault or a mark here
    // is what follows an accept on every host.
    const common::faults::Fault f = common::faults::injected(common::faults::Call::accept);
    if (f.fails()) {
      delete in.fd;
      in.fd = net::kNoSocket;
      ::closesocket(a);
      return host::Taken{host::Taken::Kind::failed, "acceptex", f.error};
    }
  }
  return host::Taken{host::Taken::Kind::connection};
}

}  // namespace

host::Taken host::take_connection(Listener& listener, EventLoop::Incoming& in) {
  net::Socket l = listener.fd.get();
  if (l == net::kNoSocket) return Taken{Taken::Kind::failed, "acceptex", WSAENOTSOCK};
  for (int i = 0; i < l->slot_count; ++i)
    if (l->slots[i].state == net::AcceptSlot::State::done)
      return finish_accept(l->socket, l->slots[i], in);
  if (l->accepting_interrupted.load())
    return Taken{Taken::Kind::failed, "acceptex", ERROR_OPERATION_ABORTED};
  // None has completed: every free slot gets an accept of its own.
  for (int i = 0; i < l->slot_count; ++i) {
    net::AcceptSlot& slot = l->slots[i];
    if (slot.state != net::AcceptSlot::State::idle) continue;
    const SOCKET a = new_socket(l->family);
    if (a == INVALID_SOCKET) return Taken{Taken::Kind::failed, "socket", ::WSAGetLastError()};
    static_cast<net::Operation&>(slot) = net::Operation{};
    slot.kind = net::Operation::Kind::accept;
    DWORD got = 0;
    if (!::AcceptEx(l->socket, a, slot.addresses, 0, net::AcceptSlot::kAddressRoom,
                    net::AcceptSlot::kAddressRoom, &got, &slot.ov) &&
        ::WSAGetLastError() != ERROR_IO_PENDING) {
      const int err = ::WSAGetLastError();
      ::closesocket(a);
      return Taken{Taken::Kind::failed, "acceptex", err};
    }
    slot.accepted = a;
    slot.state = net::AcceptSlot::State::posted;
    ++l->pending;
  }
  // An interrupt between the check above and the posts found nothing to
  // cancel: what was posted is cancelled here instead.
  if (l->accepting_interrupted.load()) ::CancelIoEx(std::bit_cast<HANDLE>(l->socket), nullptr);
  return Taken{};
}

void host::close_listener(Listener& listener,
                          const std::function<void(const EventLoop::Incoming&)>& serve) {
  net::Socket l = listener.fd.get();
  if (l == net::kNoSocket) return;
  l->accepting_interrupted.store(true);
  // Accepts that have completed hold connections their clients already see
  // as open: they are served. The close cancels those still out.
  for (int i = 0; i < l->slot_count; ++i) {
    if (l->slots[i].state != net::AcceptSlot::State::done) continue;
    EventLoop::Incoming in{};
    if (finish_accept(l->socket, l->slots[i], in).kind == Taken::Kind::connection) serve(in);
  }
  listener.fd.reset();
}

}  // namespace http
