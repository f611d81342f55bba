#include "io/connection.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/failure.h"
#include "common/host_faults.h"
#include "io/event_loop.h"
#include "protocol/own_replies.h"

namespace http {
namespace {

// The trace of a failure log line is cut to this many bytes.
constexpr std::size_t kTraceLimit = 65536;

// The fate of a connection whose head got no reply from a handler.
Fate fate_without_reply(HeadOutcome head) {
  FateInput in;
  in.head = head;
  return decide_connection_fate(in).fate;
}

}  // namespace

std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  char text[INET6_ADDRSTRLEN + 16];
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%d", host, ntohs(a.sin_port));
    return text;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&a6.sin6_addr) + 12, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%d", host, ntohs(a6.sin6_port));
    return text;
  }
  ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
  std::snprintf(text, sizeof text, "[%s]:%d", host, ntohs(a6.sin6_port));
  return text;
}

Discarded ConnectionState::discard_buffered(std::int64_t limit) {
  Discarded d;
  // A body the handler closed reads as ended.
  if (req.body.closed()) {
    d.end = true;
    return d;
  }
  while (d.read < limit) {
    const BodyDecoder::Step step =
        reader.decode_body(req.body.decoder, static_cast<std::size_t>(limit - d.read));
    switch (step.status) {
      case BodyDecoder::Status::data:
        d.read += static_cast<std::int64_t>(step.data.size());
        continue;
      case BodyDecoder::Status::need_more:
        d.need_more = true;
        return d;
      case BodyDecoder::Status::done:
        d.end = true;
        return d;
      case BodyDecoder::Status::failed:
        d.failed = true;
        return d;
    }
  }
  return d;
}

void ConnectionState::reset() {
  writer.reset();
  reader.reset();
  out.clear();
  collect_limit = 0;
  expectation_failed = false;
}

Connection::Connection(EventLoop& loop, net::Socket fd, const sockaddr_storage& peer)
    : loop_(loop), fd_(fd) {
  if (peer.ss_family == AF_INET)
    std::memcpy(&peer_.v4, &peer, sizeof peer_.v4);
  else
    std::memcpy(&peer_.v6, &peer, sizeof peer_.v6);
}

std::string Connection::peer_text() const {
  sockaddr_storage ss{};
  if (peer_.v4.sin_family == AF_INET)
    std::memcpy(&ss, &peer_.v4, sizeof peer_.v4);
  else
    std::memcpy(&ss, &peer_.v6, sizeof peer_.v6);
  return address_text(ss);
}

Connection::~Connection() {
  if (st_) loop_.give_back(std::move(st_));
  if (fd_ != net::kNoSocket) net::close_socket(fd_);
}

void Connection::close() {
  stage_ = Stage::closed;
  // The socket closes at once, the record only after the pass (its events
  // may still come): a client that has read its reply and closed its end
  // would otherwise be closed on second, and its socket held in TIME_WAIT.
  if (fd_ != net::kNoSocket) {
    net::close_socket(fd_);
    fd_ = net::kNoSocket;
  }
  // Its state goes back at once too, ready for a connection taken on in the
  // same pass.
  if (st_) loop_.give_back(std::move(st_));
  loop_.retire(this);
}

void Connection::linger_over() {
  close();
}

Connection::Input Connection::read_some() {
  std::span<char> space = st_->reader.read_space();
  if (space.empty()) return Input::got;  // the parser reports the allowance itself
  if (socket_.dry) return Input::wait;
  if (turn_.reads_left == 0) return Input::yield;
  --turn_.reads_left;
  for (;;) {
    const auto n = net::receive(fd_, space.data(), space.size());
    if (n > 0) {
      st_->reader.commit(static_cast<std::size_t>(n));
      // A short read says nothing more has come, unless the peer's end
      // came too: that is read as one more read, which no event announces.
      socket_.dry = static_cast<std::size_t>(n) < space.size() && !socket_.peer_ended;
      return Input::got;
    }
    if (n == 0) {
      st_->reader.end_input(false);
      return Input::ended;
    }
    const int error = net::last_error();
    if (net::interrupted(error)) continue;
    if (net::would_block(error)) return Input::wait;
    st_->reader.end_input(true);
    return Input::ended;
  }
}

bool Connection::read_or_end_turn() {
  switch (read_some()) {
    case Input::got:
    case Input::ended:
      return true;
    case Input::wait:
      end_turn_awaiting_event();
      return false;
    case Input::yield:
      end_turn_resuming();
      return false;
  }
  return false;
}

void Connection::end_turn_resuming() {
  turn_.over = true;
  loop_.resume(this);
}

void Connection::end_turn_awaiting_event(bool socket_full) {
  turn_.over = true;
  if (!socket_full && st_ && !st_->out.empty()) {
    switch (st_->out.send(fd_, kSendPerTurn)) {
      case OutputQueue::Sent::failed:
      case OutputQueue::Sent::cut_short:
        close();
        return;
      case OutputQueue::Sent::paused:
        loop_.resume(this);
        break;
      case OutputQueue::Sent::blocked:
        socket_full = true;
        break;
      case OutputQueue::Sent::all:
        break;
    }
  }
  give_back_idle_state();
  watch_socket(socket_full);
}

// An idle connection keeps only its socket and this record.
void Connection::give_back_idle_state() {
  if (stage_ == Stage::idle && st_ && st_->reader.buffered() == 0 && st_->out.empty())
    loop_.give_back(std::move(st_));
}

// The socket is watched from the first wait on, for room to send as well
// once a send has found it full.
void Connection::watch_socket(bool for_room) {
  if (!socket_.watched) {
    socket_.watched = true;
    socket_.watching_room = for_room;
    if (!loop_.watch(this, fd_, for_room)) close();
  } else if (for_room && !socket_.watching_room) {
    socket_.watching_room = true;
    if (!loop_.watch_writable(this, fd_)) close();
  }
}

void Connection::advance(std::uint32_t events) {
  // Test and fuzz builds: the host calls of this turn are this connection's.
  const common::faults::Scope scope(fd_);
  if (events & (net::kReadable | net::kPeerEnded)) socket_.dry = false;
  if (events & net::kPeerEnded) socket_.peer_ended = true;
  if (stage_ == Stage::lingering || stage_ == Stage::closed) return;
  turn_ = Turn{false, kReadsPerTurn};
  try {
    while (!turn_.over && stage_ != Stage::closed && stage_ != Stage::lingering) step();
  } catch (const std::exception& e) {
    // The server's own work for this connection failed (out of memory, say):
    // this connection ends, no other.
    log_failure(e.what(), common::current_trace());
    close();
  } catch (...) {
    close();
  }
}

// One move of the state machine.
void Connection::step() {
  if (!st_) st_ = loop_.take_state();
  switch (stage_) {
    case Stage::idle:
      return step_idle();
    case Stage::head:
      return step_head();
    case Stage::collect:
      return step_collect();
    case Stage::finish:
      return step_finish();
    case Stage::send:
      return step_send();
    case Stage::lingering:
    case Stage::closed:
      return;
  }
}

// A kept connection waits, without a time limit, for the first bytes of the
// next request; fewer followed by the end are dropped.
void Connection::step_idle() {
  ConnectionState& st = *st_;
  if (st.reader.buffered() >= kNextRequestBytes) {
    stage_ = Stage::head;
  } else if (st.reader.input_ended()) {
    // Silently, once the replies already made are out.
    fate_ = fate_without_reply(HeadOutcome::no_request);
    stage_ = Stage::send;
  } else {
    read_or_end_turn();
  }
}

void Connection::step_head() {
  ConnectionState& st = *st_;
  const ReadResult r = st.reader.read_head(last_was_post_, st.req);
  HeadOutcome outcome = HeadOutcome::rejected;
  switch (r.status) {
    case ReadStatus::need_more:
      read_or_end_turn();
      return;
    case ReadStatus::ok:
      start_request();
      return;
    case ReadStatus::end_of_input:
      outcome = HeadOutcome::no_request;
      break;
    case ReadStatus::head_too_large:
      st.out.append(raw_head_too_large_reply());
      outcome = HeadOutcome::too_large;
      break;
    case ReadStatus::unsupported_transfer_coding:
      st.out.append(raw_unsupported_transfer_coding_reply());
      break;
    case ReadStatus::rejected:
      st.out.append(raw_rejection_reply(r.code, r.reason));
      break;
    case ReadStatus::bad_request:
      st.out.append(raw_bad_request_reply());
      break;
  }
  fate_ = fate_without_reply(outcome);
  stage_ = Stage::send;
}

// The body of a handler that reads it, before the handler runs.
void Connection::step_collect() {
  ConnectionState& st = *st_;
  RequestBody& body = st.req.body;
  while (static_cast<std::int64_t>(body.collected.size()) < st.collect_limit) {
    const auto wanted = static_cast<std::size_t>(st.collect_limit -
                                                 static_cast<std::int64_t>(body.collected.size()));
    const BodyDecoder::Step s = st.reader.decode_body(body.decoder, wanted);
    if (s.status == BodyDecoder::Status::data) {
      body.collected.append(s.data);
      continue;
    }
    if (s.status != BodyDecoder::Status::need_more) break;
    if (!read_or_end_turn()) return;
  }
  run_handler();
  stage_ = Stage::finish;
}

// The reply may still wait on the request body the handler left unread.
void Connection::step_finish() {
  ConnectionState& st = *st_;
  ResponseFramer& w = *st.writer;
  while (const std::int64_t want = w.discard_wanted()) {
    const Discarded d = st.discard_buffered(want);
    w.discarded(d);
    if (d.need_more && w.discard_wanted() > 0 && !read_or_end_turn()) return;
  }
  fate_ = w.fate();
  stage_ = Stage::send;
}

void Connection::step_send() {
  ConnectionState& st = *st_;
  // Replies to pipelined requests that already came go out together.
  if (fate_ == Fate::keep && st.reader.buffered() >= kNextRequestBytes && st.out.bytes_only() &&
      st.out.held_bytes() < kBatchBytes) {
    await_next_request();
    return;
  }
  switch (st.out.send(fd_, kSendPerTurn)) {
    case OutputQueue::Sent::all:
      break;
    case OutputQueue::Sent::blocked:
      // All queued, but a host that sends from a copy of its own still has
      // the last send out: a kept connection reads on meanwhile, and only a
      // close or half-close, which would lose the send, waits for it.
      if (fate_ == Fate::keep && st.out.empty()) break;
      return end_turn_awaiting_event(true);
    case OutputQueue::Sent::paused:
      return end_turn_resuming();
    case OutputQueue::Sent::failed:
    case OutputQueue::Sent::cut_short:
      return close();
  }
  switch (fate_) {
    case Fate::keep:
      return await_next_request();
    case Fate::close:
      return close();
    case Fate::linger:
      net::shutdown_send(fd_);
      stage_ = Stage::lingering;
      loop_.linger(this);
      return;
  }
}

void Connection::start_request() {
  ConnectionState& st = *st_;
  Request& req = st.req;
  st.writer.emplace(req, st.out, st, st.framer_storage, loop_.context().date);
  ResponseFramer& w = *st.writer;

  // Expect: a first value holding 100-continue waits for the go-ahead; any
  // other value is refused with 417 before a handler runs.
  const std::string_view expect = req.header.get(KnownField::expect);
  if (value_holds_token(expect, "100-continue")) {
    if (req.proto_at_least(1, 1) && req.content_length != 0) w.arm_continue();
  } else if (!expect.empty()) {
    st.expectation_failed = true;
  }

  st.collect_limit = 0;
  if (!st.expectation_failed && req.content_length != 0) {
    if (is_options_asterisk(req)) {
      st.collect_limit = kOptionsBodyLimit + 1;
    } else if (const BodyWanted& wanted = loop_.config().body_wanted) {
      st.collect_limit = wanted(req);
    }
  }
  if (st.collect_limit > 0) {
    w.body_read_starting();
    stage_ = Stage::collect;
    return;
  }
  run_handler();
  stage_ = Stage::finish;
}

void Connection::run_handler() {
  ConnectionState& st = *st_;
  ResponseFramer& w = *st.writer;
  try {
    if (st.expectation_failed) {
      reply_expectation_failed(w);
    } else if (is_options_asterisk(st.req)) {
      reply_options_asterisk(w, st.req);
    } else {
      loop_.config().handler(w, st.req, loop_.context());
    }
    w.finish();
    return;
  } catch (const AbortHandler&) {
  } catch (const common::HandlerFailure& e) {
    log_failure(e.what(), e.trace());
  } catch (const std::exception& e) {
    log_failure(e.what(), common::current_trace());
  } catch (...) {
    log_failure("unknown failure", common::current_trace());
  }
  w.abandon();
}

std::string panic_line(std::string_view remote, std::string_view what, std::string trace) {
  if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
  if (trace.empty() || trace.back() != '\n') trace.push_back('\n');
  std::string line = "http: panic serving ";
  line.append(remote);
  line.append(": ");
  line.append(what);
  line.push_back('\n');
  line.append(trace);
  return line;
}

void Connection::log_failure(std::string_view what, std::string_view trace) {
  // A line that cannot be made for want of memory is left out: the failure
  // still ends the connection.
  try {
    loop_.config().log(panic_line(peer_text(), what, std::string(trace)));
  } catch (...) {
  }
}

// The reply is complete: the connection waits for the next request.
void Connection::await_next_request() {
  ConnectionState& st = *st_;
  last_was_post_ = st.req.method == "POST";
  st.writer.reset();
  st.reader.release_request();
  fate_ = Fate::keep;
  stage_ = Stage::idle;
}

}  // namespace http
