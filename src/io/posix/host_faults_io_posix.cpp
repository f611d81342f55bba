// The fault seam's part in the POSIX event loop (test and fuzz builds only):
// where each socket is watched, so that a call the seam cut short can have
// the socket reported again, as the host reports bytes that come later or
// room that frees up.

#include <sys/epoll.h>

#include <cerrno>

#include "native_socket.h"

namespace http::net {
namespace {

// Indexed by descriptor; only the thread that armed a schedule writes it.
struct Watched {
  int poller = -1;
  epoll_event event{};
};
constexpr int kNoted = 4096;
Watched g_watched[kNoted];

bool noted(Socket s) {
  return s >= 0 && s < kNoted && faults::armed_here();
}

}  // namespace

void note_watched(Socket s, int poller, const epoll_event& event) {
  if (noted(s)) g_watched[s] = Watched{poller, event};
}

void announce_again(Socket s) {
  if (!noted(s) || g_watched[s].poller < 0) return;
  // Renewing an edge-triggered registration reports what is ready now.
  epoll_event ev = g_watched[s].event;
  const int saved = errno;  // the call's own outcome
  ::epoll_ctl(g_watched[s].poller, EPOLL_CTL_MOD, s, &ev);
  errno = saved;
}

void forget_watched(Socket s) {
  if (noted(s)) g_watched[s] = Watched{};
}

}  // namespace http::net
