#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "io/event_loop.h"
#include "native_listener.h"
#include "protocol/response_writer.h"

namespace http {

struct Listener {
  net::ListenSocket fd;
  std::string local_address;  // "[::]:18123" or "0.0.0.0:18123"
};

struct ListenResult {
  std::optional<Listener> listener;
  std::string error;  // "listen tcp :18123: bind: Address already in use", ...
};

// One dual-stack TCP listener on all local addresses (IPv4 0.0.0.0 only where
// IPv6 is unavailable).
ListenResult open_listener(std::string_view port_text);

// A listener on 127.0.0.1 with a port chosen by the host, for tests.
ListenResult open_loopback_listener();
int listener_port(const Listener& listener);

// Makes serve_connections on this listener end as after a failed accept,
// from any thread (tests stop their servers so).
void interrupt_accepting(const Listener& listener);
// The same by the listener's socket, taken before serving started: for a
// thread that must not read the Listener while serving may reset it.
void interrupt_accepting(net::Socket listener_socket);

// How the accept loop treats a failed accept, by the host's error code.
enum class AcceptFailure { transient, drop, fatal };
AcceptFailure classify_accept_error(int err);

// "5ms", "10ms", ... "1s".
std::string backoff_text(std::chrono::milliseconds delay);

// Accepts connections on the calling thread and serves them on one event
// loop per CPU this process may use, each connection a thread of control of
// its own, until accepting fails in a way that is not retried; then closes
// the listener, drops the connections, and returns the failure text
// ("accept tcp [::]:18123: accept: <message>"; the step is the host's). `body_wanted` says which
// requests' bodies the handler reads (none when empty).
std::string serve_connections(Listener& listener, Handler handler, LogFn log,
                              BodyWanted body_wanted = {});

// Ends serving in order, from another thread (a service manager's stop, a
// signal): no connection is accepted from then on, connections waiting
// between requests are closed, and the others finish what they have in
// hand; serving returns once none is left or once the grace period has
// passed, dropping what is left then.
class ServingStop {
 public:
  // From any thread, before, during or after serving; the first call counts.
  void request(std::chrono::milliseconds grace);
  bool requested() const;

 private:
  friend struct StopLink;
  mutable std::mutex mu_;
  EventLoop* loop_ = nullptr;  // the loop that accepts, while serving
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// How serve_until_stopped ended: in order on request, or with an accept
// failure as serve_connections returns it.
struct ServeEnd {
  bool stopped = false;
  std::string failure;
};

// serve_connections that `stop` can end in order. `serving` is called once
// the listener is watched, connections are being taken, and no failure has
// come yet.
ServeEnd serve_until_stopped(Listener& listener, Handler handler, LogFn log, BodyWanted body_wanted,
                             ServingStop& stop, const std::function<void()>& serving = {});

}  // namespace http
