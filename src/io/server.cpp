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
    if (!pause_end_ && !stopped_) accept_some();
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

  // Serving ends in order: the listener closes, what the host has already
  // accepted is served here, and the other loops may end once their
  // connections are done, since none come to them any more.
  void stop_accepting(std::chrono::steady_clock::time_point deadline) override {
    stopped_ = true;
    pause_end_.reset();
    host::close_listener(
        listener_, [this](const EventLoop::Incoming& in) { loops_[0]->start_connection(in); });
    for (std::size_t i = 1; i < loops_.size(); ++i) loops_[i]->drain(deadline);
  }
  bool stopped() const { return stopped_; }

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
  bool stopped_ = false;
};

}  // namespace

// Lets a ServingStop reach the accepting loop while it serves.
struct StopLink {
  StopLink(ServingStop* stop, EventLoop* loop) : stop_(stop) {
    if (stop_ == nullptr) return;
    std::lock_guard<std::mutex> lock(stop_->mu_);
    stop_->loop_ = loop;
    // Asked for before serving began.
    if (stop_->deadline_) loop->drain(*stop_->deadline_);
  }
  ~StopLink() {
    if (stop_ == nullptr) return;
    std::lock_guard<std::mutex> lock(stop_->mu_);
    stop_->loop_ = nullptr;
  }
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  ServingStop* stop_;
};

void ServingStop::request(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> lock(mu_);
  if (deadline_) return;
  deadline_ = std::chrono::steady_clock::now() + grace;
  if (loop_ != nullptr) loop_->drain(*deadline_);
}

bool ServingStop::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_.has_value();
}

std::string backoff_text(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

namespace {

ServeEnd serve(Listener& listener, const ServingConfig& config, ServingStop* stop,
               const std::function<void()>& serving) {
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
  if (acceptor.start()) {
    if (serving) serving();
    const StopLink link(stop, loops[0].get());
    loops[0]->run();
  } else {
    watch_error = common::last_system_error();
  }
  ServeEnd end;
  end.stopped = acceptor.stopped() && !acceptor.failed();
  if (!end.stopped)
    end.failure = acceptor.failed()
                      ? acceptor.failure()
                      : "accept tcp " + listener.local_address + ": " + net::Poller::kWatchStep +
                            ": " + common::system_message(watch_error);
  listener.fd.reset();
  // Stopped in order, the other loops end once their connections are done
  // (or at the deadline); after a failure they are dropped, not waited for.
  if (!end.stopped)
    for (auto& loop : loops) loop->stop();
  for (std::thread& t : threads) t.join();
  return end;
}

}  // namespace

std::string serve_connections(Listener& listener, Handler handler, LogFn log,
                              BodyWanted body_wanted) {
  return serve(listener, ServingConfig{std::move(handler), std::move(body_wanted), std::move(log)},
               nullptr, {})
      .failure;
}

ServeEnd serve_until_stopped(Listener& listener, Handler handler, LogFn log, BodyWanted body_wanted,
                             ServingStop& stop, const std::function<void()>& serving) {
  return serve(listener, ServingConfig{std::move(handler), std::move(body_wanted), std::move(log)},
               &stop, serving);
}

}  // namespace http
