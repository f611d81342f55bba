#pragma once

// One event loop: a thread that serves many connections, each of them a
// state machine driven by readiness events (the host's poller, see
// native_poller.h). Nothing here blocks but the file system calls of handlers
// on local files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/intrusive_list.h"
#include "native_poller.h"
#include "native_socket.h"
#include "protocol/connection_fate.h"
#include "protocol/response_writer.h"
#include "serving/loop_context.h"

namespace http {

class Connection;
struct ConnectionState;

// What a loop watches besides its wake-up: connections, and on the main
// thread's loop the listener.
class Watched {
 public:
  virtual ~Watched() = default;
  // A readiness event (`events`: net::kReadable, ...).
  virtual void on_event(std::uint32_t events) = 0;
};

// The listener on the main thread's loop: it accepts when the socket is
// ready and, after a failure it waits out, when its pause is over.
class ListenerWatch : public Watched {
 public:
  // Takes the connections already waiting, as a readiness event would.
  virtual void accept_pending() = 0;
  // When to be called though the socket says nothing, if at all.
  virtual std::optional<std::chrono::steady_clock::time_point> pause_end() const = 0;
  virtual void on_pause_end() = 0;
  // The loop ends once accepting has failed for good.
  virtual bool failed() const = 0;
  // The loop is draining (EventLoop::drain): take no more connections.
  virtual void stop_accepting(std::chrono::steady_clock::time_point deadline) = 0;
};

using LogFn = std::function<void(std::string_view)>;

// What every connection of a server shares: read only once serving starts.
struct ServingConfig {
  Handler handler;
  BodyWanted body_wanted;  // may be empty: no handler reads the body
  LogFn log;
  // How long a lingering connection is held (whether one lingers is
  // decide_connection_fate's); a test driving the loop itself may shorten it.
  std::chrono::milliseconds linger = kLingerTime;
};

class EventLoop {
 public:
  // A socket accepted for this loop, with its peer's address.
  struct Incoming {
    net::Socket fd;
    sockaddr_storage peer;
  };

  explicit EventLoop(const ServingConfig& config);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves until stop() (or until the listener fails); on the calling thread.
  void run();
  // One pass of run(), waiting at most `wait_limit_ms` for readiness (-1: as
  // long as it takes), for a caller that drives the loop itself. The events
  // and turns it handled, or -1 when the loop is to end.
  int run_pass(int wait_limit_ms);
  // Whether any connection is still open (on the loop's thread).
  bool has_connections() const { return !live_.empty() || !retired_.empty(); }
  // Both may be called from any thread.
  void stop();
  void adopt(const Incoming& in);
  // Ends run() in order, from any thread: the listener, if this loop
  // watches it, takes no more connections; connections waiting between
  // requests are closed, the others finish what they have in hand, and
  // run() returns once none is left, or at `deadline` with the rest dropped.
  void drain(std::chrono::steady_clock::time_point deadline);

  // --- Used by connections and the listener (on the loop's thread).
  const ServingConfig& config() const { return config_; }
  LoopContext& context() { return context_; }
  // Watches the listener too (level-triggered; not `readable` pauses it).
  bool watch_listener(ListenerWatch* l, net::Socket fd, bool readable);
  // Takes on a connection accepted on this loop's own thread.
  void start_connection(const Incoming& in);
  // Starts watching the socket for readiness (once per connection), for room
  // to send only if `writable`.
  bool watch(Connection* c, net::Socket fd, bool writable);
  // A watched connection waits for room to send from now on.
  bool watch_writable(Connection* c, net::Socket fd);
  // Closes the connection when the linger time is over.
  void linger(Connection* c);
  // The connection is finished: closed and freed after this pass.
  void retire(Connection* c);
  // The connection has used its turn with work left: it goes on in the next
  // pass, whether or not the socket says anything new.
  void resume(Connection* c);
  // Per-request state, from a small pool so that busy connections do not
  // allocate for every request.
  std::unique_ptr<ConnectionState> take_state();
  void give_back(std::unique_ptr<ConnectionState> state);

 private:
  void drop_for_want_of_memory(const Incoming& in, const std::bad_alloc& e);
  void take_incoming();
  void accept_during_long_pass();
  int wait_for_events(net::Poller::Event* events, int wait_limit_ms);
  int resume_turns();
  void run_timers();
  void trim_memory_when_quiet(int events);
  void expire_lingering(std::chrono::steady_clock::time_point now);
  int wait_timeout(std::chrono::steady_clock::time_point now) const;
  // A pass of a draining loop; false once it is to end.
  bool drain_pass(int& wait_limit_ms);

  const ServingConfig& config_;
  // Before the connections and their pooled state, which hold its files.
  LoopContext context_;
  net::Poller poller_;

  // Connections handed over by the accepting thread.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> inbox_pending_{false};
  std::atomic<bool> draining_{false};
  std::atomic<std::chrono::steady_clock::rep> drain_deadline_{0};
  bool drain_started_ = false;
  std::mutex inbox_mu_;
  std::vector<Incoming> inbox_;
  std::vector<Incoming> taking_;

  // The connections: every live one, those whose turn goes on in the next
  // pass, those half-closed until their deadline (in deadline order: every
  // linger is as long), and those closed in this pass, freed after it.
  IntrusiveList<Connection> live_;
  IntrusiveList<Connection> resume_;
  IntrusiveList<Connection> resuming_;  // those of resume_ whose turn is in this pass
  struct Lingering {
    std::chrono::steady_clock::time_point deadline;
    Connection* conn;
  };
  std::deque<Lingering> lingering_;
  IntrusiveList<Connection> retired_;  // by their live_link
  std::vector<std::unique_ptr<ConnectionState>> pool_;

  ListenerWatch* listener_ = nullptr;
  std::chrono::steady_clock::time_point last_accept_{};
  // Connections have ended since memory was last given back to the host.
  bool trim_due_ = false;
  bool waited_for_quiet_ = false;  // the last wait was the quiet one that trims
};

}  // namespace http
