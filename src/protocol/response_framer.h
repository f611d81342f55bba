#pragma once

// The response writer a connection hands to its handler: it frames the reply
// on the wire (status line, head, declared length or chunks) and gathers the
// facts from which decide_connection_fate says whether the connection stays.
// It does no I/O: the bytes go to a ReplySink, and the request body bytes it
// has to read and discard come through a BodyDiscarder, both provided by the
// connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/connection_fate.h"
#include "protocol/header_map.h"
#include "protocol/http_date.h"
#include "protocol/request.h"
#include "protocol/response_writer.h"

namespace http {

// Where the bytes of replies go, in order.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void append(std::string_view bytes) = 0;
  virtual void append_file(const common::FileRef& file, std::int64_t offset,
                           std::int64_t length) = 0;
  virtual void append_source(std::unique_ptr<BodySource> source, std::int64_t length) = 0;
  // A place for bytes known only later (a head that waits for an unread
  // body); nothing after it goes out before it is filled.
  virtual std::size_t reserve_slot() = 0;
  virtual void fill_slot(std::size_t slot, std::string_view bytes) = 0;
};

// What reading and discarding request body bytes came to.
struct Discarded {
  std::int64_t read = 0;
  bool end = false;        // the end of the body was reached
  bool failed = false;     // the body failed (early end, bad framing)
  bool need_more = false;  // the bytes at hand ran out first
};

// Reads and discards up to `limit` body bytes of those that have already
// arrived; never waits.
class BodyDiscarder {
 public:
  virtual ~BodyDiscarder() = default;
  virtual Discarded discard_buffered(std::int64_t limit) = 0;
};

// What a framer fills for each reply; a connection keeps one for all its
// replies, so that a kept connection stops allocating for them.
struct FramerStorage {
  HeaderMap map;
  HeaderMap snapshot;
  std::string body_buf;
  std::string head;
  std::vector<std::string_view> withheld;
};

class ResponseFramer final : public ResponseWriter {
 public:
  // The body buffer: short bodies get an automatic length, longer ones go
  // in chunks of this size.
  static constexpr std::size_t kBodyBufferSize = 2048;
  // Unread request bodies are read and discarded up to this many bytes to
  // keep the connection; beyond it the connection is closed instead.
  static constexpr std::int64_t kUnreadBodyLimit = 262144;

  // `dates` gives the text of the Date line.
  ResponseFramer(Request& req, ReplySink& sink, BodyDiscarder& discarder, FramerStorage& storage,
                 DateText& dates);

  HeaderMap& header_map() override { return map_; }
  void write_status(int code) override;
  WriteResult write_body(std::string_view bytes) override;
  std::int64_t write_file(const common::FileRef& file, std::int64_t offset,
                          std::int64_t count) override;
  std::int64_t write_source(std::unique_ptr<BodySource> source, std::int64_t length) override;

  // --- Used by the connection, in this order.
  // 100-continue: the client waits for a go-ahead before it sends the body.
  void arm_continue();
  // The handler is about to read the body: the go-ahead goes first, once,
  // unless the reply has started.
  void body_read_starting();
  // The server's own reply to OPTIONS "*" read more body than it takes.
  void options_body_over_limit();
  // After the handler returned: the rest of the reply.
  void finish();
  // After the handler failed: what went down stays, nothing is added.
  void abandon();
  // While the reply waits on the request body (its head, or the discarding
  // of what the handler left): how many more bytes to read and discard,
  // else 0. Feed what reading did to discarded() until it is 0.
  std::int64_t discard_wanted() const;
  void discarded(const Discarded& d);
  // Once nothing is wanted: what becomes of the connection.
  Fate fate() const;

 private:
  enum class Phase {
    before_head,  // nothing of the reply has gone down
    head_wait,    // the head waits in its slot for the unread body to be discarded
    body,         // the head is down; body blocks follow
    discarding,   // finished; discarding what the handler left of the body
    done,
  };

  void send_block(std::string_view p);
  void produce_head(std::string_view first_block);
  void decide_length(std::string_view first_block);
  void decide_delimiting();
  bool discard_before_head();
  void write_head();
  void start_discarding();
  std::int64_t copy_through_body(const common::FileRef& file, std::int64_t offset,
                                 std::int64_t count);
  std::int64_t copy_source_through_body(BodySource& source);

  Request& req_;
  ReplySink& sink_;
  BodyDiscarder& discarder_;
  DateText& dates_;
  const bool is_head_;
  const bool http11_;
  HeaderMap& map_;
  HeaderMap& snapshot_;
  std::string& body_buf_;
  std::string& head_;
  std::vector<std::string_view>& withheld_;

  Phase phase_ = Phase::before_head;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool chunked_ = false;
  bool handler_done_ = false;
  // 100-continue: the client asked to wait for the go-ahead; whether the
  // go-ahead has gone out or is no longer due (the reply started first).
  bool armed_ = false;
  bool go_ahead_settled_ = false;
  // Everything the connection's fate is decided from, gathered as the reply
  // goes: the request's wish, the head, the unread body, the end.
  FateInput facts_;

  // The head's own additions.
  std::string_view add_length_;
  char length_text_[24];
  bool add_date_ = false;
  bool add_chunked_ = false;

  // The discarding of the unread body, before the head or after the reply.
  std::size_t head_slot_ = 0;
  std::int64_t discard_limit_ = 0;
  std::int64_t discarded_ = 0;
};

}  // namespace http
