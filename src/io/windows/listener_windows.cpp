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

ListenResult finish_listener(std::string_view address, SOCKET s, int family) {
  // The largest backlog there is: SOMAXCONN asks the host for its maximum.
  if (::listen(s, SOMAXCONN) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return host::listen_failure(address, "listen", err);
  }
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return host::listen_failure(address, "getsockname", err);
  }
  Listener l;
  try {
    l.fd.reset(net::adopt_socket(s));
    l.fd.get()->family = family;
    l.fd.get()->slots.reset(new net::AcceptSlot[kAcceptSlots]);
    l.fd.get()->slot_count = kAcceptSlots;
  } catch (const std::bad_alloc&) {
    if (!l.fd.valid()) ::closesocket(s);
    return host::listen_failure(address, "socket", ERROR_NOT_ENOUGH_MEMORY);
  }
  l.local_address = address_text(ss);
  if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr))
      l.local_address = "[::]:" + std::to_string(ntohs(a6.sin6_port));
  }
  ListenResult r;
  r.listener = std::move(l);
  return r;
}

// Binds `s` (of `family`) to `address` and listens; the listener, or the
// failure. The socket is closed on failure.
ListenResult bind_and_listen(std::string_view text, SOCKET s, int family, const sockaddr* address,
                             int address_len) {
  // Exclusive use: without it a second socket could take the port over.
  // (SO_REUSEADDR would allow just that here, unlike on POSIX hosts.)
  BOOL on = TRUE;
  int failed = 0;
  const char* step = "setsockopt";
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    failed = ::WSAGetLastError();
  } else if (::bind(s, address, address_len) != 0) {
    step = "bind";
    failed = ::WSAGetLastError();
  }
  if (failed != 0) {
    ::closesocket(s);
    return host::listen_failure(text, step, failed);
  }
  return finish_listener(text, s, family);
}

}  // namespace

ListenResult open_listener(std::string_view port_text) {
  // The empty host part stands for all local addresses.
  std::string address = ":";
  address += port_text;
  if (!winsock_started()) return host::listen_failure(address, "socket", WSANOTINITIALISED);
  const int port = std::atoi(std::string(port_text).c_str());
  SOCKET s = new_socket(AF_INET6);
  DWORD off = 0;
  if (s != INVALID_SOCKET && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                                          reinterpret_cast<const char*>(&off), sizeof off) == 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    return bind_and_listen(address, s, AF_INET6, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  if (s != INVALID_SOCKET) ::closesocket(s);
  s = new_socket(AF_INET);
  if (s == INVALID_SOCKET) return host::listen_failure(address, "socket", ::WSAGetLastError());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return bind_and_listen(address, s, AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

ListenResult open_loopback_listener() {
  const std::string_view address = "127.0.0.1:0";
  if (!winsock_started()) return host::listen_failure(address, "socket", WSANOTINITIALISED);
  const SOCKET s = new_socket(AF_INET);
  if (s == INVALID_SOCKET) return host::listen_failure(address, "socket", ::WSAGetLastError());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  return bind_and_listen(address, s, AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a);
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

}  // namespace http
