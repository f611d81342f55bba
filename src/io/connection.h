#pragma once

// One client connection on an event loop: its own thread of control, written
// as a state machine. It reads each request, runs the handler, has the reply
// framed, discards unread request bodies, sends, and then keeps the
// connection for the next request, closes it, or half-closes it and closes
// it later, as decide_connection_fate says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/event_loop.h"
#include "io/intrusive_list.h"
#include "io/output_queue.h"
#include "native_socket.h"
#include "protocol/request.h"
#include "protocol/request_parser.h"
#include "protocol/response_framer.h"

namespace http {

class EventLoop;

// "1.2.3.4:5678", or "[::1]:5678"; an IPv4 client on a dual-stack socket is
// shown as IPv4.
std::string address_text(const sockaddr_storage& address);

// The log record of a failure in the work for one connection: "http: panic
// serving ADDR: TEXT", a line end, then the trace (cut to 64 KiB).
std::string panic_line(std::string_view remote, std::string_view what, std::string trace);

// What a connection needs only while it has a request in hand; an idle
// kept-alive connection gives it back to its loop.
struct ConnectionState final : BodyDiscarder {
  RequestReader reader;
  Request req;
  OutputQueue out;
  std::optional<ResponseFramer> writer;
  FramerStorage framer_storage;
  std::int64_t collect_limit = 0;  // body bytes the handler wants
  bool expectation_failed = false;

  // Reads and discards body bytes that have already arrived.
  Discarded discard_buffered(std::int64_t limit) override;
  // Ready for another connection (or the next request of this one).
  void reset();
};

class Connection final : public Watched {
 public:
  // Bytes of a kept connection's next request that must arrive before it is
  // read: fewer, followed by the end of the connection, are dropped silently.
  static constexpr std::size_t kNextRequestBytes = 4;
  // Replies to pipelined requests are gathered into one write up to this.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // What one turn of a connection may read and send before the others of its
  // loop get theirs (the rest follows in the loop's next pass). Each turn of
  // a large body costs a file send and a pass; a socket whose buffer fills
  // ends its turn sooner anyway, so the send budget matters only where the
  // peer drains as fast as the file goes out.
  static constexpr int kReadsPerTurn = 8;
  static constexpr std::size_t kSendPerTurn = 2 * 1024 * 1024;

  Connection(EventLoop& loop, net::Socket fd, const sockaddr_storage& peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A turn: goes as far as it can without waiting. Called when the
  // connection is taken on, on every readiness event (`events`:
  // net::kReadable, ...) and when a turn that yielded comes round again.
  void advance(std::uint32_t events = 0);
  void on_event(std::uint32_t events) override { advance(events); }
  // The half-closed connection has waited long enough.
  void linger_over();
  // Closes the socket at once; the record goes after the loop's pass.
  void close();
  bool closed() const { return stage_ == Stage::closed; }
  // Kept open after a reply, with nothing of a next request yet and nothing
  // of the last reply still out with the host (a kept connection reads on
  // while it is, and closing then would lose it).
  bool between_requests() const {
    return stage_ == Stage::idle && (!st_ || (st_->reader.buffered() == 0 && st_->out.empty())) &&
           !net::send_out(fd_);
  }

  // Its places in its loop's lists: the live connections (then those closed
  // in this pass), and the turns that go on in the next pass.
  ListLink<Connection> live_link;
  ListLink<Connection> resume_link;

 private:
  // Where the request in hand stands; each stage has its step.
  enum class Stage {
    idle,       // a kept connection, waiting for the next request's first bytes
    head,       // reading a request head
    collect,    // reading the body the handler wants, before it runs
    finish,     // the reply may still wait on the request body it left unread
    send,       // sending what is queued, then keeping, closing or lingering
    lingering,  // half-closed, until the loop closes it
    closed,
  };
  enum class Input { got, ended, wait, yield };

  void step();
  void step_idle();
  void step_head();
  void step_collect();
  void step_finish();
  void step_send();
  void start_request();
  void run_handler();
  void await_next_request();
  void log_failure(std::string_view what, std::string_view trace);
  std::string peer_text() const;

  // Reads what has come, within the turn's reads.
  Input read_some();
  // Reads what has come; false when the turn is over for want of input
  // (it then waits for an event, or yields).
  bool read_or_end_turn();
  // Ends the turn until the socket says something: what is queued is sent
  // first (unless a send just found the socket full: `socket_full`), an idle
  // connection gives its request state back, and the socket is watched.
  void end_turn_awaiting_event(bool socket_full = false);
  // Ends the turn with work left: the loop comes back in its next pass.
  void end_turn_resuming();
  void give_back_idle_state();
  void watch_socket(bool for_room);

  EventLoop& loop_;
  net::Socket fd_;
  Stage stage_ = Stage::head;
  // What becomes of the connection once what is queued has gone out.
  Fate fate_ = Fate::keep;
  // The request before the next one was a POST (some clients end a POST
  // body with a line end no length covers).
  bool last_was_post_ = false;
  std::unique_ptr<ConnectionState> st_;

  // The turn in progress.
  struct Turn {
    bool over = false;   // a step ended it: it awaits an event, or resumes next pass
    int reads_left = 0;  // reads it may still make
  } turn_;

  // What the connection knows of its socket between turns.
  struct SocketView {
    bool watched = false;        // the loop's poller reports its readiness
    bool watching_room = false;  // ... and room to send: once a send found it full, for good
    // The last read took less than it asked for: no more bytes until an
    // event says so, so reading before one would only find nothing.
    bool dry = false;
    bool peer_ended = false;  // an event said the peer closed or failed
  } socket_;

  // The peer's address, made into text only for a log line.
  union Peer {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } peer_;
};

}  // namespace http
