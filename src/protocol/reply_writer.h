#pragma once

// The response writer of one request and the framing of its reply: status
// line, head, length or chunks, and the decision to keep the connection. It
// does no I/O: the bytes go to a ReplySink, and the body bytes it has to read
// and drop come through a BodyDrainer, both provided by the connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/header_map.h"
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

// What reading and dropping request body bytes did.
struct Drain {
  std::int64_t read = 0;
  bool end = false;        // the end of the body was reached
  bool failed = false;     // the body failed (early end, bad framing)
  bool need_more = false;  // the bytes at hand ran out first
};

// Reads and drops up to `limit` body bytes from what has already arrived;
// never waits.
class BodyDrainer {
 public:
  virtual ~BodyDrainer() = default;
  virtual Drain drain_buffered(std::int64_t limit) = 0;
};

// The three endings of a reply.
enum class After { keep, close, linger };

// What a writer fills for each reply; a connection keeps one for all its
// replies, so that a kept connection stops allocating for them.
struct ReplyStorage {
  HeaderMap map;
  HeaderMap snapshot;
  std::string body_buf;
  std::string head;
  std::vector<std::string_view> withheld;
};

class ReplyWriter final : public ResponseWriter {
 public:
  // The body buffer: short bodies get an automatic length, longer ones go
  // in chunks of this size.
  static constexpr std::size_t kBodyBufferSize = 2048;
  // Unread request bodies are read and dropped up to this many bytes to keep
  // the connection; beyond it the connection is closed instead.
  static constexpr std::int64_t kUnreadBodyLimit = 262144;

  ReplyWriter(Request& req, ReplySink& sink, BodyDrainer& drainer, ReplyStorage& storage);

  HeaderMap& header_map() override { return map_; }
  void write_status(int code) override;
  WriteResult write_body(std::string_view bytes) override;
  std::int64_t write_file(const common::FileRef& file, std::int64_t offset,
                          std::int64_t count) override;
  std::int64_t write_source(std::unique_ptr<BodySource> source, std::int64_t length) override;

  // --- Used by the connection.
  // 100-continue: the client waits for a go-ahead before it sends the body.
  void arm_continue();
  // The handler is about to read the body: the go-ahead goes first, once,
  // unless the reply has started.
  void body_read_starting();
  // The server's own reply to OPTIONS "*" read more body than it allows.
  void mark_body_limit_hit();

  // After the handler returned: the rest of the reply.
  void finish();
  // After the handler failed: what went down stays, nothing is added.
  void abandon();
  // While the reply waits on the request body: how many more bytes to read
  // and drop, else 0. Feed what reading did to drained() until it is 0.
  std::int64_t wanted_drain() const;
  void drained(const Drain& d);
  // Once nothing is wanted: keep the connection, close it, or half-close
  // it and close it 500 ms later.
  After after() const;

 private:
  enum class Phase { writing, head_wait, closing_body, done };

  void send_block(std::string_view p);
  void produce_head(std::string_view first_block);
  void decide_length(std::string_view first_block);
  void decide_close();
  bool decide_unread_body();
  void decide_delimiting();
  void write_head();
  void start_closing_body();
  std::int64_t copy_through_body(const common::FileRef& file, std::int64_t offset,
                                 std::int64_t count);
  std::int64_t copy_source_through_body(BodySource& source);

  Request& req_;
  ReplySink& sink_;
  BodyDrainer& drainer_;
  const bool is_head_;
  const bool http11_;
  HeaderMap& map_;
  HeaderMap& snapshot_;
  std::string& body_buf_;
  std::string& head_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool handler_done_ = false;
  bool body_limit_hit_ = false;
  bool armed_ = false;
  bool continue_disarmed_ = false;
  bool continue_sent_ = false;
  bool abandoned_ = false;
  bool failed_ = false;  // the handler failed: close at once

  // The head's decisions, made when it is produced; the Connection line may
  // wait for the unread body to be read.
  Phase phase_ = Phase::writing;
  std::size_t head_slot_ = 0;
  std::int64_t drain_limit_ = 0;  // of the current drain
  std::int64_t drained_ = 0;
  std::string_view add_length_;
  char length_text_[24];
  bool add_date_ = false;
  bool add_chunked_ = false;
  bool add_keep_alive_ = false;
  std::vector<std::string_view>& withheld_;
};

// The fixed replies to heads that request parsing rejects.
std::string raw_head_too_large_reply();
std::string raw_unsupported_transfer_coding_reply();
std::string raw_rejection_reply(int code, std::string_view reason);
std::string raw_bad_request_reply();

}  // namespace http
