#pragma once

// The host's part of listening and accepting, beside the accept loop of
// server.cpp: io/posix/listener_posix.cpp and io/windows/listener_windows.cpp.

#include <cstddef>
#include <string_view>

#include "io/event_loop.h"
#include "io/server.h"

namespace http::host {

// "listen tcp ADDRESS: STEP: MESSAGE", the address as it was asked for
// (server.cpp).
ListenResult listen_failure(std::string_view address, std::string_view step, int err);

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

}  // namespace http::host
