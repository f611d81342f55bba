/*
 * Opens both ends of a loopback connection, each non-blocking, and sends raw bytes on such a
 * socket as a peer would.
 */
#include "support/native_pair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_pair.h"

namespace test_support {

bool make_native_pair(http::net::Socket& client, http::net::Socket& server) {
  // Both outputs stay kNoSocket unless the whole pair is made.
  client = server = http::net::kNoSocket;
  LoopbackPair pair;
  const bool made = make_loopback_pair(pair) &&
                    ::fcntl(pair.client, F_SETFL, ::fcntl(pair.client, F_GETFL) | O_NONBLOCK) == 0;
  if (!made) {
    if (pair.client != sock::kNoSocket) sock::close_socket(pair.client);
    if (pair.server != http::net::kNoSocket) ::close(pair.server);
    return false;
  }
  client = pair.client;
  server = pair.server;
  return true;
}

long plain_send(http::net::Socket s, const char* data, int size) {
  // MSG_NOSIGNAL makes a send to a peer that has reset fail instead of raising SIGPIPE.
  return ::send(s, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
}

}  // namespace test_support
