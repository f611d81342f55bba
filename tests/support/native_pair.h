#pragma once

// Both ends of one loopback TCP connection as the connection code's own
// sockets, for tests of the per-host socket calls (support/{posix,windows}).

#include "native_socket.h"

namespace test_support {

// Both ends non-blocking, as the server's are. False when the host refused a
// step; whatever was made is closed then.
bool make_native_pair(http::net::Socket& client, http::net::Socket& server);

// The host's plain send on such a socket, beside the connection's own calls:
// what a peer writes. Bytes sent, or < 0.
long plain_send(http::net::Socket s, const char* data, int size);

}  // namespace test_support
