// The listener and the accept loop, which hands each connection to an event loop.

#include "io/server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "io/connection.h"
#include "io/event_loop.h"
#include "io/listener_host.h"

namespace http {
namespace {

// The accept loop, run by the main thread's event loop: connections go to
// the loops in turn (the main thread's own among them); a failure that is
// retried pauses accepting for the back-off delay without holding up the
// connections of that loop; any other failure ends serving.
class Acceptor final : public ListenerWatch {
 public:
  // Connections taken per readiness event, so that a flood of them does not
  // keep the main thread's loop from its own connections.
  static constexpr int kPerEvent = 64;

  Acceptor(Listener& listener, const LogFn& log, std::vector<EventLoop*> loops)
      : listener_(listener), log_(log), loops_(std::move(loops)) {}

  bool start() {
    if (!loops_[0]->watch_listener(this, listener_.fd.get(), true)) return false;
    // A host that takes connections through accepts posted in advance posts
    // them now; others wait for the listener to be ready.
    if constexpr (net::kAcceptsPosted) accept_some();
    return true;
  }

  void on_event(std::uint32_t) override { accept_pending(); }
  void accept_pending() override {
    if (!pause_end_) accept_some();
  }
  std::optional<std::chrono::steady_clock::time_point> pause_end() const override {
    return pause_end_;
  }
  void on_pause_end() override {
    pause_end_.reset();
    // A listener that cannot be watched again waits another delay and is
    // tried again, rather than never accept again.
    if (!loops_[0]->watch_listener(this, listener_.fd.get(), true)) {
      pause_end_ = std::chrono::steady_clock::now() + delay_;
      return;
    }
    accept_some();
  }
  bool failed() const override { return failure_.has_value(); }
  // "accept tcp ADDRESS: STEP: MESSAGE".
  std::string failure() const { return failure_text(*failure_); }

 private:
  void accept_some() {
    for (int i = 0; i < kPerEvent && !failure_ && !pause_end_; ++i) {
      EventLoop::Incoming in{};
      const host::Taken taken = host::take_connection(listener_, in);
      if (taken.kind == host::Taken::Kind::connection) {
        delay_ = std::chrono::milliseconds(0);
        hand_over(in);
        continue;
      }
      // Nothing pending.
      if (taken.kind == host::Taken::Kind::none) return;
      switch (classify_accept_error(taken.error)) {
        case AcceptFailure::drop:
          // A pending connection that already failed: dropped without a log
          // line or a pause; the listener is fine.
          continue;
        case AcceptFailure::transient:
          delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay_ * 2, std::chrono::milliseconds(1000));
          // Often a want of memory itself: a line that cannot be made is
          // left out, and the pause holds all the same.
          try {
            log_("http: Accept error: " + failure_text(taken) + "; retrying in " +
                 backoff_text(delay_));
          } catch (const std::bad_alloc&) {
          }
          // Not watched while paused, or a listener still ready would wake
          // the loop again at once.
          loops_[0]->watch_listener(this, listener_.fd.get(), false);
          pause_end_ = std::chrono::steady_clock::now() + delay_;
          return;
        case AcceptFailure::fatal:
          listener_.fd.reset();
          failure_ = taken;
          return;
      }
    }
  }

  std::string failure_text(const host::Taken& taken) const {
    return "accept tcp " + listener_.local_address + ": " + taken.step + ": " +
           common::system_message(taken.error);
  }

  void hand_over(const EventLoop::Incoming& in) {
    EventLoop* loop = loops_[next_];
    if (++next_ == loops_.size()) next_ = 0;
    if (loop == loops_[0])
      loop->start_connection(in);
    else
      loop->adopt(in);
  }

  Listener& listener_;
  const LogFn& log_;
  std::vector<EventLoop*> loops_;  // the first is the main thread's
  std::size_t next_ = 0;
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::steady_clock::time_point> pause_end_;
  std::optional<host::Taken> failure_;  // the failed accept that ended serving
};

}  // namespace

ListenResult host::listen_failure(std::string_view address, std::string_view step, int err) {
  ListenResult r;
  r.error = "listen tcp ";
  r.error.append(address);
  r.error.append(": ");
  r.error.append(step);
  r.error.append(": ");
  r.error.append(common::system_message(err));
  return r;
}

std::string backoff_text(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string serve_connections(Listener& listener, Handler handler, LogFn log,
                              BodyWanted body_wanted) {
  const ServingConfig config{std::move(handler), std::move(body_wanted), std::move(log)};
  // The main thread runs the first loop and the accept loop with it; the
  // other loops run on threads of their own.
  std::vector<std::unique_ptr<EventLoop>> loops;
  const std::size_t n = host::loop_count();
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<EventLoop>(config));
  std::vector<EventLoop*> order;
  order.reserve(n);
  for (auto& loop : loops) order.push_back(loop.get());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([l = loops[i].get()] { l->run(); });

  host::prepare_listener(listener);
  Acceptor acceptor(listener, config.log, order);
  int watch_error = 0;
  if (acceptor.start())
    loops[0]->run();
  else
    watch_error = common::last_system_error();
  std::string failure = acceptor.failed() ? acceptor.failure()
                                          : "accept tcp " + listener.local_address + ": " +
                                                net::Poller::kWatchStep + ": " +
                                                common::system_message(watch_error);
  listener.fd.reset();
  // Serving has ended: the connections are dropped, not waited for.
  for (auto& loop : loops) loop->stop();
  for (std::thread& t : threads) t.join();
  return failure;
}

}  // namespace http
