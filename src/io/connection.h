#pragma once

// One client connection on an event loop: its own thread of control, written
// as a state machine. It reads each request, runs the handler, frames the
// reply, drops unread request bodies, sends, and decides whether to wait for
// the next request, close, or half-close and close after 500 ms.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/event_loop.h"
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
  // The body limit of the server's own OPTIONS "*" reply.
  static constexpr std::int64_t kOptionsBodyLimit = 4096;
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

  // Goes as far as it can without waiting; called when the connection is
  // taken on, on every readiness event (`events`: net::kReadable, ...) and
  // when its turn comes again.
  void advance(std::uint32_t events = 0);
  void on_event(std::uint32_t events) override { advance(events); }
  // The half-closed connection has waited long enough.
  void linger_over();
  bool closed() const { return stage_ == Stage::closed; }

 private:
  enum class Stage { head, idle, collect, finish, send, lingering, closed };
  enum class Input { got, ended, wait, yield };

  void step();
  void step_idle();
  void step_head();
  void step_collect();
  void step_finish();
  void step_send();
  Input read_some();
  void start_request();
  void run_handler();
  void options_reply(ResponseWriter& w);
  void log_failure(std::string_view what, std::string trace);
  std::string peer_text() const;
  // Whether bytes (or the end) came; otherwise the turn is over: wait() or
  // yield() has been called.
  bool more_input();
  // Sends what is queued (unless a send has just found the socket full:
  // `send_blocked`), then waits for the next readiness event.
  void wait(bool send_blocked = false);
  // Ends the turn with work left: the loop comes back in its next pass.
  void yield();
  void close_now();
  void end_request();

  EventLoop& loop_;
  net::Socket fd_;
  Stage stage_ = Stage::head;
  Fate after_ = Fate::keep;
  bool after_post_ = false;
  bool watched_ = false;
  // Watched for room to send too: only once a send has found the socket full,
  // for good from then on.
  bool watching_room_ = false;
  bool resume_queued_ = false;  // in the loop's list for its next pass
  bool waiting_ = false;        // set by wait() and yield(): the turn is over
  int reads_left_ = 0;          // of this turn
  // The last read took less than it asked for: the socket had no more, and
  // the next bytes come with a readiness event, so reading before it would
  // only find nothing.
  bool drained_ = false;
  bool peer_ended_ = false;  // an event said the peer closed or failed
  std::unique_ptr<ConnectionState> st_;
  // The peer's address, made into text only for a log line.
  union Peer {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } peer_;
  // The loop's list of live connections.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  friend class EventLoop;
};

}  // namespace http
