// The listeners of start-up and of tests: the address texts, the port and
// the choice of family are the same on every host; making the socket is the
// host's (listener_host.h).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/system_error.h"
#include "io/connection.h"
#include "io/listener_host.h"

namespace http {
namespace {

ListenResult finish(host::Listening l) {
  if (l.result.listener) l.result.listener->local_address = host::listener_address_text(l.local);
  return std::move(l.result);
}

sockaddr_storage wildcard(int family, std::uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
  }
  return ss;
}

}  // namespace

ListenResult host::listen_failure(std::string_view address, std::string_view step, int err) {
  ListenResult r;
  r.error = "listen tcp ";
  r.error.append(address);
  r.error.append(": ");
  r.error.append(step);
  r.error.append(": ");
  r.error.append(common::system_message(err));
  return r;
}

std::string host::listener_address_text(const sockaddr_storage& local) {
  if (local.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(local);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr))
      return "[::]:" + std::to_string(ntohs(a6.sin6_port));
  }
  return address_text(local);
}

ListenResult open_listener(std::string_view port_text) {
  // The empty host part stands for all local addresses.
  std::string address = ":";
  address += port_text;
  // A decimal number: no service name is looked up.
  const auto port = static_cast<std::uint16_t>(std::atoi(std::string(port_text).c_str()));
  host::Listening l = host::listen_on(address, wildcard(AF_INET6, port));
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  if (l.family_missing) l = host::listen_on(address, wildcard(AF_INET, port));
  return finish(std::move(l));
}

ListenResult open_loopback_listener() {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  return finish(host::listen_on("127.0.0.1:0", ss));
}

}  // namespace http
