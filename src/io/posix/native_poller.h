#pragma once

// What an event loop waits with on POSIX hosts: epoll, edge-triggered for
// connections, and an eventfd to wake it from other threads. Inline, so that
// the shared loop costs what direct epoll calls did.

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "native_socket.h"

namespace http::net {

class Poller {
 public:
  using Event = epoll_event;
  // The step named when the listener cannot be watched.
  static constexpr const char* kWatchStep = "epoll_ctl";

  Poller()
      : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!valid()) return;
    // Edge-triggered and never read: every write is one more wake-up.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
  ~Poller() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epfd_ >= 0) ::close(epfd_);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool valid() const { return epfd_ >= 0 && wake_fd_ >= 0; }

  // A connection's socket, on the loop that takes it on: nothing to do
  // before it is watched.
  bool take_connection(Socket, void*) { return true; }

  // A connection's socket, watched for good from now on; for room to send
  // only if `writable`. Watching for room when nothing waits for it would
  // wake the loop for every acknowledgement of a reply.
  bool watch_connection(Socket s, void* target, bool writable) {
    return control(EPOLL_CTL_ADD, s, target, writable);
  }
  // A watched connection's socket is watched for room to send as well, from
  // now on (a socket that has room already is reported at once).
  bool watch_writable(Socket s, void* target) { return control(EPOLL_CTL_MOD, s, target, true); }

  // The listener: level-triggered; `readable` false pauses it.
  bool watch_listener(Socket s, void* target, bool readable, bool first) {
    if constexpr (faults::kBuilt) {
      if (!allowed_by_seam()) return false;
    }
    epoll_event ev{};
    ev.events = readable ? std::uint32_t{EPOLLIN} : 0U;
    ev.data.ptr = target;
    return ::epoll_ctl(epfd_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev) == 0;
  }

  // From any thread.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Events in `events`, at most `max`; 0 on time-out, < 0 on failure (the
  // reason in last_error()).
  int wait(Event* events, int max, int timeout_ms) {
    return ::epoll_wait(epfd_, events, max, timeout_ms);
  }

  // What was watched (nullptr: a wake-up), and what happened to it.
  static void* target(const Event& e) { return e.data.ptr; }
  static std::uint32_t what(const Event& e) { return e.events; }

 private:
  bool control(int op, Socket s, void* target, bool writable) {
    if constexpr (faults::kBuilt) {
      if (!allowed_by_seam()) return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writable ? std::uint32_t{EPOLLOUT} : 0U);
    ev.data.ptr = target;
    if (::epoll_ctl(epfd_, op, s, &ev) != 0) return false;
    if constexpr (faults::kBuilt) note_watched(s, epfd_, ev);
    return true;
  }
  // Fault builds: false, with the reason in errno, when the seam fails the
  // registration.
  static bool allowed_by_seam() {
    std::size_t unused = 0;
    return apply_fault(faults::injected(faults::Call::watch), unused);
  }

  int epfd_;
  int wake_fd_;
};

// Hands memory freed by the process back to the host.
inline void trim_memory() {
  ::malloc_trim(0);
}

}  // namespace http::net
