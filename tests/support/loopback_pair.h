#pragma once

// One TCP connection over loopback, for tests that drive an event loop on
// their own thread: the client's end, and the server's as a loop takes it
// on (support/{posix,windows}).

#include "native_socket.h"
#include "test_socket.h"

namespace test_support {

struct LoopbackPair {
  sock::Socket client = sock::kNoSocket;            // blocking
  http::net::Socket server = http::net::kNoSocket;  // non-blocking, for EventLoop::start_connection
  sockaddr_storage peer{};                          // the client's address as the server sees it
};

// False when the host refused a step.
bool make_loopback_pair(LoopbackPair& pair);

}  // namespace test_support
