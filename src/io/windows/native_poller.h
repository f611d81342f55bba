#pragma once

// What an event loop waits with on Windows: an I/O completion port. Sockets
// are associated with it when the loop takes them on; their completions
// (a zero-byte read that found bytes, a send done, a connection accepted)
// are what the loop reports as events, and a posted empty packet wakes it.

#include <winsock2.h>

#include <cstdint>

#include "native_socket.h"

namespace http::net {

// The sockets associated with a poller are closed before it goes.
class Poller {
 public:
  struct Event {
    void* target;
    std::uint32_t what;
  };
  // The step named when the listener cannot be watched.
  static constexpr const char* kWatchStep = "CreateIoCompletionPort";

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool valid() const { return port_ != nullptr; }

  // A connection's socket, on the loop that takes it on: associated with the
  // port before anything is posted on it.
  bool take_connection(Socket s, void* target) { return associate(s, target); }
  // Watched for good from now on (taken on already). Every completed send
  // is reported, so there is nothing more to ask for room to send.
  bool watch_connection(Socket s, void* target, bool) {
    s->target = target;
    return true;
  }
  bool watch_writable(Socket, void*) { return true; }
  // The listener. Accepts complete in their slots whether or not the
  // listener is paused; a paused listener leaves them there.
  bool watch_listener(Socket s, void* target, bool readable, bool first);

  // From any thread.
  void wake() { ::PostQueuedCompletionStatus(port_, 0, 0, nullptr); }

  // Events in `events`, at most `max`; 0 on time-out, < 0 on failure (the
  // reason in last_error()).
  int wait(Event* events, int max, int timeout_ms);

  // What was watched (nullptr: a wake-up), and what happened to it.
  static void* target(const Event& e) { return e.target; }
  static std::uint32_t what(const Event& e) { return e.what; }

  // Records associated with this port and not done with.
  int live_records() const { return home_.live; }

 private:
  static constexpr int kEntries = 256;
  bool associate(Socket s, void* target);
  // What a completion means to its socket's target (0: nothing to report);
  // frees a closed socket's record with its last completion.
  std::uint32_t complete(Socket s, Operation* op, DWORD bytes);

  HANDLE port_;
  // Done-with records are held this long before they are freed.
  static constexpr std::uint64_t kRetiredHoldMs = 1000;
  void free_retired(bool all);
  RecordHome home_;
  OVERLAPPED_ENTRY entries_[kEntries];
};

// Hands memory freed by the process back to the host: the C runtime's heap
// does so on its own.
inline void trim_memory() {}

}  // namespace http::net
