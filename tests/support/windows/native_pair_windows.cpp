/*
 * Gives both ends of a make_loopback_pair connection as the server's socket type, each
 * non-blocking. On any failure both ends are closed and the outputs stay kNoSocket.
 */
#include "support/native_pair.h"

#include <winsock2.h>

#include "support/loopback_pair.h"

namespace test_support {

bool make_native_pair(http::net::Socket& client, http::net::Socket& server) {
  client = server = http::net::kNoSocket;
  LoopbackPair pair;
  u_long non_blocking = 1;
  const bool made =
      make_loopback_pair(pair) && ::ioctlsocket(pair.client, FIONBIO, &non_blocking) == 0;
  if (!made) {
    if (pair.client != sock::kNoSocket) ::closesocket(pair.client);
    if (pair.server != http::net::kNoSocket) http::net::close_socket(pair.server);
    return false;
  }
  client = http::net::adopt_socket(pair.client);
  server = pair.server;
  return true;
}

long plain_send(http::net::Socket s, const char* data, int size) {
  // Calls Winsock send on the wrapped socket and returns its result, SOCKET_ERROR on failure.
  return ::send(s->socket, data, size, 0);
}

}  // namespace test_support
