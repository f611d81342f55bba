#pragma once

// The host's part of listening and accepting, beside the shared listener of
// listener.cpp and the accept loop of server.cpp: io/posix/listener_posix.cpp
// and io/windows/listener_windows.cpp.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "io/event_loop.h"
#include "io/server.h"

namespace http::host {

// "listen tcp ADDRESS: STEP: MESSAGE", the address as it was asked for
// (listener.cpp).
ListenResult listen_failure(std::string_view address, std::string_view step, int err);

// The listener's own address as failure texts name it: "[::]:18123" for the
// IPv6 wildcard, else as connections show theirs ("0.0.0.0:18123").
std::string listener_address_text(const sockaddr_storage& local);

// A socket of the family of `where`, bound to it and listening, with no
// other socket allowed to share its port; an IPv6 socket takes IPv4 clients
// too. `address` is the text failures name. On success the listener's
// local_address is still to be filled in from `local`.
struct Listening {
  ListenResult result;
  sockaddr_storage local{};
  // This host has no socket of that family (for IPv6: none that takes IPv4
  // clients too), so the next family may be tried.
  bool family_missing = false;
};
Listening listen_on(std::string_view address, const sockaddr_storage& where);

// One loop per CPU this process may run on.
std::size_t loop_count();

// Readies an open listener for the accept loop.
void prepare_listener(Listener& listener);

// The next connection, if one is there.
struct Taken {
  enum class Kind { connection, none, failed };
  Kind kind = Kind::none;
  const char* step = "";  // of a failure: "accept", "acceptex", ...
  int error = 0;
};
Taken take_connection(Listener& listener, EventLoop::Incoming& in);

// Accepting ends in order: connections the host has already taken for the
// listener but not handed over yet go to `serve`, then the listener closes.
// Connections still waiting in its queue are the host's: a socket shared
// with a service manager keeps them for the next process.
void close_listener(Listener& listener,
                    const std::function<void(const EventLoop::Incoming&)>& serve);

}  // namespace http::host
