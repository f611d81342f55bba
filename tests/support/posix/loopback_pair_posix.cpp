/*
 * Makes one loopback TCP connection. A listener is bound to a port the system chooses, the client
 * connects to it blocking, and accept4 takes the server end, non-blocking, along with the peer
 * address. The listener is closed once the server end is accepted or the attempt has failed.
 */
#include "support/loopback_pair.h"

#include <netinet/tcp.h>
#include <unistd.h>

namespace test_support {

bool make_loopback_pair(LoopbackPair& pair) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is zero, so bind picks a free port, and getsockname writes that port back into
  // `a`.
  bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (made) pair.client = sock::connect_loopback(ntohs(a.sin_port));
  // The connect can complete before accept because listen queued the pending connection.
  if (pair.client != sock::kNoSocket) {
    socklen_t peer_len = sizeof pair.peer;
    pair.server = ::accept4(listener, reinterpret_cast<sockaddr*>(&pair.peer), &peer_len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  ::close(listener);
  if (pair.server == http::net::kNoSocket) return false;
  // As the listener sets for the server's own connections.
  const int one = 1;
  ::setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

}  // namespace test_support
