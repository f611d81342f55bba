#include "io/event_loop.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "common/failure.h"
#include "io/connection.h"

namespace http {
namespace {

// Events taken from the kernel per wait.
constexpr int kEventsPerPass = 256;
// Per-request states kept for reuse by each loop.
constexpr std::size_t kPooledStates = 64;
// Milliseconds of quiet before a loop hands freed memory back to the host.
constexpr int kQuietBeforeTrim = 1000;
// How often a long pass looks at the listener between turns.
constexpr auto kAcceptEvery = std::chrono::milliseconds(2);

}  // namespace

EventLoop::EventLoop(const ServingConfig& config) : config_(config) {
  if (!poller_.valid()) throw std::runtime_error("event loop: cannot create its poller");
  // Room for every state it keeps: giving one back, as a connection closes
  // after a failed allocation, must not need another.
  pool_.reserve(kPooledStates);
}

EventLoop::~EventLoop() {
  while (Connection* c = live_.pop_front()) delete c;
  while (Connection* c = retired_.pop_front()) delete c;
  for (const Incoming& in : inbox_) net::close_socket(in.fd);
}

void EventLoop::stop() {
  stopping_.store(true);
  poller_.wake();
}

void EventLoop::drain(std::chrono::steady_clock::time_point deadline) {
  drain_deadline_.store(deadline.time_since_epoch().count());
  draining_.store(true);
  poller_.wake();
}

bool EventLoop::drain_pass(int& wait_limit_ms) {
  const std::chrono::steady_clock::time_point deadline{
      std::chrono::steady_clock::duration(drain_deadline_.load())};
  if (!drain_started_) {
    drain_started_ = true;
    if (listener_ != nullptr) std::exchange(listener_, nullptr)->stop_accepting(deadline);
  }
  // A connection between requests is looked at once more, so that a request
  // that has just come is served, and closed if none has. Each is listed in
  // `looked` meanwhile; a close takes it out of that list.
  IntrusiveList<Connection> looked;
  while (Connection* c = live_.pop_front()) {
    looked.push_back(c, c->live_link);
    if (!c->between_requests()) continue;
    c->advance(net::kReadable);
    if (c->between_requests()) c->close();
  }
  while (Connection* c = looked.pop_front()) live_.push_back(c, c->live_link);
  const auto now = std::chrono::steady_clock::now();
  if (live_.empty() || now >= deadline) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  if (wait_limit_ms < 0 || left < wait_limit_ms) wait_limit_ms = static_cast<int>(left);
  return true;
}

void EventLoop::adopt(const Incoming& in) {
  try {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_.push_back(in);
  } catch (const std::bad_alloc& e) {
    drop_for_want_of_memory(in, e);
    return;
  }
  inbox_pending_.store(true, std::memory_order_release);
  if (sleeping_.exchange(false)) poller_.wake();
}

bool EventLoop::watch(Connection* c, net::Socket fd, bool writable) {
  return poller_.watch_connection(fd, static_cast<Watched*>(c), writable);
}

bool EventLoop::watch_writable(Connection* c, net::Socket fd) {
  return poller_.watch_writable(fd, static_cast<Watched*>(c));
}

void EventLoop::linger(Connection* c) {
  lingering_.push_back({std::chrono::steady_clock::now() + config_.linger, c});
}

void EventLoop::retire(Connection* c) {
  // Out of the other lists now, freed after the pass: events of this pass
  // may still name it. Its link to the live list holds it meanwhile, so
  // that retiring allocates nothing (it follows failed allocations).
  c->live_link.unlink();
  c->resume_link.unlink();
  retired_.push_back(c, c->live_link);
  trim_due_ = true;
}

void EventLoop::resume(Connection* c) {
  resume_.push_back(c, c->resume_link);
}

std::unique_ptr<ConnectionState> EventLoop::take_state() {
  if (!pool_.empty()) {
    std::unique_ptr<ConnectionState> s = std::move(pool_.back());
    pool_.pop_back();
    return s;
  }
  return std::make_unique<ConnectionState>();
}

void EventLoop::give_back(std::unique_ptr<ConnectionState> state) {
  state->reset();
  if (pool_.size() < kPooledStates) pool_.push_back(std::move(state));
}

bool EventLoop::watch_listener(ListenerWatch* l, net::Socket fd, bool readable) {
  const bool first = listener_ == nullptr;
  listener_ = l;
  return poller_.watch_listener(fd, static_cast<Watched*>(l), readable, first);
}

// No memory to take a connection on: it is closed, and said so as any other
// failure in the work for one connection.
void EventLoop::drop_for_want_of_memory(const Incoming& in, const std::bad_alloc& e) {
  net::close_socket(in.fd);
  try {
    if (config_.log)
      config_.log(panic_line(address_text(in.peer), e.what(), common::current_trace()));
  } catch (...) {
  }
}

void EventLoop::start_connection(const Incoming& in) {
  Connection* c = nullptr;
  try {
    c = new Connection(*this, in.fd, in.peer);
  } catch (const std::bad_alloc& e) {
    drop_for_want_of_memory(in, e);
    return;
  }
  live_.push_back(c, c->live_link);
  if (!poller_.take_connection(in.fd, static_cast<Watched*>(c))) {
    c->close();
    return;
  }
  // The request usually came with the connection: read before waiting.
  c->advance();
}

void EventLoop::take_incoming() {
  taking_.clear();
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_pending_.store(false, std::memory_order_relaxed);
    taking_.swap(inbox_);
  }
  for (const Incoming& in : taking_) start_connection(in);
  taking_.clear();
}

// A new connection does not wait for the rest of a long pass: those handed
// over are taken on at once, and the listener is looked at every so often.
// Called after each connection's turn.
void EventLoop::accept_during_long_pass() {
  if (inbox_pending_.load(std::memory_order_acquire)) take_incoming();
  if (listener_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_accept_ < kAcceptEvery) return;
  last_accept_ = now;
  listener_->accept_pending();
}

void EventLoop::expire_lingering(std::chrono::steady_clock::time_point now) {
  while (!lingering_.empty() && lingering_.front().deadline <= now) {
    Connection* c = lingering_.front().conn;
    lingering_.pop_front();
    c->linger_over();
  }
}

int EventLoop::wait_timeout(std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> next;
  if (!lingering_.empty()) next = lingering_.front().deadline;
  if (listener_ != nullptr) {
    if (auto end = listener_->pause_end(); end && (!next || *end < *next)) next = end;
  }
  if (!next) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits for readiness, unless work is already waiting (connections handed
// over, turns to resume), and never longer than `wait_limit_ms` unless that
// is -1; returns the number of events, or -1 on failure.
int EventLoop::wait_for_events(net::Poller::Event* events, int wait_limit_ms) {
  sleeping_.store(true);
  bool pending;
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    pending = !inbox_.empty();
  }
  int n = 0;
  waited_for_quiet_ = false;
  if (!pending) {
    int timeout = resume_.empty() ? wait_timeout(std::chrono::steady_clock::now()) : 0;
    if (wait_limit_ms >= 0 && (timeout < 0 || timeout > wait_limit_ms)) timeout = wait_limit_ms;
    // Nothing to wait for but readiness, with memory to give back: the wait
    // is cut short, so that a quiet loop can be told from a busy one.
    if (trim_due_ && timeout == -1) {
      timeout = kQuietBeforeTrim;
      waited_for_quiet_ = true;
    }
    n = poller_.wait(events, kEventsPerPass, timeout);
  }
  sleeping_.store(false);
  return n < 0 && net::interrupted(net::last_error()) ? 0 : n;
}

// Connections have ended since memory was last given back, and the loop
// has been quiet a while: it gives memory back now, so that what the
// process holds follows what it serves rather than its busiest moment.
void EventLoop::trim_memory_when_quiet(int events) {
  if (!waited_for_quiet_ || events != 0) return;
  context_.spares.drop();
  net::trim_memory();
  trim_due_ = false;
}

// The turns of the connections that left work for this pass; returns how
// many there were. A turn that yields again goes on in the next pass.
int EventLoop::resume_turns() {
  while (Connection* c = resume_.pop_front()) resuming_.push_back(c, c->resume_link);
  int turns = 0;
  while (Connection* c = resuming_.pop_front()) {
    ++turns;
    c->advance();
    accept_during_long_pass();
  }
  return turns;
}

void EventLoop::run_timers() {
  if (!lingering_.empty()) expire_lingering(std::chrono::steady_clock::now());
  if (listener_ == nullptr) return;
  if (auto end = listener_->pause_end(); end && *end <= std::chrono::steady_clock::now())
    listener_->on_pause_end();
}

void EventLoop::run() {
  while (run_pass(-1) >= 0) {
  }
}

int EventLoop::run_pass(int wait_limit_ms) {
  net::Poller::Event events[kEventsPerPass];
  take_incoming();
  context_.files.end_pass();
  while (Connection* c = retired_.pop_front()) delete c;
  if (stopping_.load() || (listener_ != nullptr && listener_->failed())) return -1;
  if (draining_.load() && !drain_pass(wait_limit_ms)) return -1;

  const int n = wait_for_events(events, wait_limit_ms);
  if (n < 0) return -1;
  trim_memory_when_quiet(n);
  for (int i = 0; i < n; ++i) {
    if (auto* w = static_cast<Watched*>(net::Poller::target(events[i])))
      w->on_event(net::Poller::what(events[i]));
    accept_during_long_pass();
  }
  const int turns = resume_turns();
  run_timers();
  return n + turns;
}

}  // namespace http
