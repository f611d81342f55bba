#include "protocol/response_framer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/failure.h"
#include "common/text.h"
#include "protocol/http_date.h"
#include "protocol/request_parser.h"
#include "protocol/status.h"

namespace http {
namespace {

bool status_allows_body(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// A Content-Length the handler set: a decimal integer, else none (-1).
std::int64_t parse_declared_length(std::string_view v) {
  return common::parse_decimal(v).value_or(-1);
}

}  // namespace

ResponseFramer::ResponseFramer(Request& req, ReplySink& sink, BodyDiscarder& discarder,
                               FramerStorage& storage, DateText& dates)
    : req_(req),
      sink_(sink),
      discarder_(discarder),
      dates_(dates),
      is_head_(req.method == "HEAD"),
      http11_(req.proto_at_least(1, 1)),
      map_(storage.map),
      snapshot_(storage.snapshot),
      body_buf_(storage.body_buf),
      head_(storage.head),
      withheld_(storage.withheld) {
  map_.clear();
  body_buf_.clear();
  withheld_.clear();
  facts_.http11 = http11_;
  facts_.request = req.wish;
  facts_.method_head = is_head_;
}

void ResponseFramer::write_status(int code) {
  if (status_ != 0) return;
  if (code < 100 || code > 999)
    throw common::HandlerFailure("invalid status code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    // An interim reply goes out at once and sets no status.
    if (code == 100) go_ahead_settled_ = true;
    std::string head;
    append_status_line(head, http11_, code);
    map_.write_to(head, {"Content-Length", "Transfer-Encoding"});
    head.append("\r\n");
    sink_.append(head);
    return;
  }
  if (code != 101) go_ahead_settled_ = true;
  status_ = code;
  snapshot_.copy_entries_from(map_);
  declared_ = parse_declared_length(snapshot_.get("Content-Length"));
}

ResponseWriter::WriteResult ResponseFramer::write_body(std::string_view bytes) {
  if (status_ == 0) write_status(200);
  if (bytes.empty()) return {0, nullptr};
  if (!status_allows_body(status_))
    return {0, "http: request method or response status code does not allow body"};
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ > declared_)
    return {0, "http: wrote more than the declared Content-Length"};
  go_ahead_settled_ = true;
  const std::size_t n = bytes.size();
  while (bytes.size() > kBodyBufferSize - body_buf_.size()) {
    if (body_buf_.empty()) {
      send_block(bytes);
      bytes = {};
      break;
    }
    const std::size_t room = kBodyBufferSize - body_buf_.size();
    body_buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    send_block(body_buf_);
    body_buf_.clear();
  }
  body_buf_.append(bytes);
  return {n, nullptr};
}

std::int64_t ResponseFramer::write_file(const common::FileRef& file, std::int64_t offset,
                                        std::int64_t count) {
  if (status_ == 0) write_status(200);
  if (count <= 0) return 0;
  if (is_head_ || declared_ < 0 || !status_allows_body(status_))
    return copy_through_body(file, offset, count);
  written_ += count;
  if (written_ > declared_) return 0;
  go_ahead_settled_ = true;
  send_block(body_buf_);
  body_buf_.clear();
  sink_.append_file(file, offset, count);
  return count;
}

std::int64_t ResponseFramer::write_source(std::unique_ptr<BodySource> source, std::int64_t length) {
  if (status_ == 0) write_status(200);
  if (length <= 0) return 0;
  if (is_head_ || declared_ < 0 || !status_allows_body(status_))
    return copy_source_through_body(*source);
  written_ += length;
  if (written_ > declared_) return 0;
  go_ahead_settled_ = true;
  send_block(body_buf_);
  body_buf_.clear();
  sink_.append_source(std::move(source), length);
  return length;
}

std::int64_t ResponseFramer::copy_through_body(const common::FileRef& file, std::int64_t offset,
                                               std::int64_t count) {
  // File bytes that cannot be queued as a file range (the body was already
  // being written) are read and written in pieces of this size.
  constexpr std::size_t kCopyPiece = 16 * 1024;
  // Larger than the body buffer, so that write_body hands each piece on as
  // it is (one chunk of a chunked body) instead of copying it through the
  // buffer.
  static_assert(kCopyPiece > kBodyBufferSize);
  std::vector<char> piece(kCopyPiece);
  std::int64_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, static_cast<std::int64_t>(piece.size())));
    const std::int64_t n = common::read_at(file->handle(), piece.data(), want, offset + done);
    if (n <= 0) break;
    if (!write_body(std::string_view(piece.data(), static_cast<std::size_t>(n))).ok()) break;
    done += n;
  }
  return done;
}

std::int64_t ResponseFramer::copy_source_through_body(BodySource& source) {
  std::int64_t done = 0;
  for (;;) {
    BodySource::Piece p = source.next();
    if (p.kind == BodySource::Piece::Kind::end) return done;
    if (p.kind == BodySource::Piece::Kind::bytes) {
      if (!write_body(p.bytes).ok()) return done;
      done += static_cast<std::int64_t>(p.bytes.size());
      continue;
    }
    common::FileRef file(p.file);
    const std::int64_t got = copy_through_body(file, p.offset, p.length);
    done += got;
    if (got != p.length) return done;
  }
}

void ResponseFramer::arm_continue() {
  armed_ = true;
}

void ResponseFramer::body_read_starting() {
  if (!armed_ || go_ahead_settled_) return;
  go_ahead_settled_ = true;
  sink_.append("HTTP/1.1 100 Continue\r\n\r\n");
}

void ResponseFramer::options_body_over_limit() {
  facts_.options_body_over_limit = true;
}

void ResponseFramer::send_block(std::string_view p) {
  if (phase_ == Phase::before_head) produce_head(p);
  if (p.empty() || is_head_) return;
  if (chunked_) {
    char line[24];
    auto r = std::to_chars(line, line + 16, p.size(), 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    sink_.append(std::string_view(line, static_cast<std::size_t>(r.ptr + 2 - line)));
    sink_.append(p);
    sink_.append("\r\n");
  } else {
    sink_.append(p);
  }
}

// The head, once per reply, when the first block `p` goes down or the reply
// is finished without one. A small request body the handler did not read is
// discarded first, so that its client still gets a usable connection; the
// head may wait in a slot for it.
void ResponseFramer::produce_head(std::string_view p) {
  phase_ = Phase::body;
  withheld_.clear();
  decide_length(p);
  decide_delimiting();
  facts_.status_allows_body = status_allows_body(status_);
  facts_.length_declared = declared_ >= 0;
  facts_.handler_connection = snapshot_.first("Connection");
  if (armed_ && !req_.body.at_end()) facts_.body = UnreadBody::waiting_continue;
  if (discard_before_head()) {
    phase_ = Phase::head_wait;
    head_slot_ = sink_.reserve_slot();
    return;
  }
  write_head();
}

// An automatic length for a short body of a handler that has returned.
void ResponseFramer::decide_length(std::string_view first_block) {
  const HeaderMap& h = snapshot_;
  if (handler_done_ && status_allows_body(status_) && !h.has("Content-Length") &&
      (!is_head_ || !first_block.empty())) {
    declared_ = static_cast<std::int64_t>(first_block.size());
    auto r = std::to_chars(length_text_, length_text_ + sizeof length_text_, first_block.size());
    add_length_ = std::string_view(length_text_, static_cast<std::size_t>(r.ptr - length_text_));
  }
}

// What frames the body: nothing for HEAD and bodiless statuses, the declared
// length, chunks (HTTP/1.1), or the end of the connection (HTTP/1.0).
void ResponseFramer::decide_delimiting() {
  const bool allows_body = status_allows_body(status_);
  if (!allows_body) {
    withheld_.push_back("Content-Length");
    withheld_.push_back("Transfer-Encoding");
    if (status_ == 304) withheld_.push_back("Content-Type");
  }
  add_date_ = !snapshot_.has("Date");
  // Only a 1.1 body of unknown length is chunked; a 1.0 one ends where the
  // connection does.
  chunked_ = http11_ && !is_head_ && allows_body && declared_ < 0;
  add_chunked_ = chunked_;
  withheld_.push_back(chunked_ ? "Content-Length" : "Transfer-Encoding");
}

// The request body the handler left unread, before the head goes out: what
// became of it, if that is known at once; true when the head has to wait for
// more of it to arrive and be discarded.
bool ResponseFramer::discard_before_head() {
  const RequestBody& body = req_.body;
  if (req_.content_length == 0 || armed_) return false;
  // A connection that closes anyway is not worth reading the body for.
  if (decide_connection_fate(facts_).fate != Fate::keep) return false;
  if (body.closed() && !body.at_end()) {
    facts_.body = UnreadBody::closed_early;
    return false;
  }
  if (req_.content_length > 0 && body.unread_declared() >= kUnreadBodyLimit) {
    facts_.body = UnreadBody::given_up;
    return false;
  }
  // One byte more than the limit tells a body at the limit from a longer one.
  discard_limit_ = kUnreadBodyLimit + 1;
  discarded_ = 0;
  const Discarded d = discarder_.discard_buffered(discard_limit_);
  discarded_ = d.read;
  if (d.need_more && discarded_ < discard_limit_) return true;
  if (discarded_ >= discard_limit_)
    facts_.body = UnreadBody::given_up;
  else if (d.failed)
    facts_.body = UnreadBody::failed;
  return false;
}

void ResponseFramer::write_head() {
  const HeaderMap& h = snapshot_;
  std::string_view add_connection;
  switch (decide_connection_fate(facts_).line) {
    case ConnectionLine::as_set:
      break;
    case ConnectionLine::keep_alive:
      add_connection = "keep-alive";
      break;
    case ConnectionLine::close:
      withheld_.push_back("Connection");
      add_connection = "close";
      break;
    case ConnectionLine::none:
      withheld_.push_back("Connection");
      break;
  }
  head_.clear();
  append_status_line(head_, http11_, status_);
  h.write_to(head_, withheld_);
  if (add_date_) {
    head_.append("Date: ");
    head_.append(dates_.now());
    head_.append("\r\n");
  }
  if (!add_length_.empty()) {
    head_.append("Content-Length: ");
    head_.append(add_length_);
    head_.append("\r\n");
  }
  if (!add_connection.empty()) {
    head_.append("Connection: ");
    head_.append(add_connection);
    head_.append("\r\n");
  }
  if (add_chunked_) head_.append("Transfer-Encoding: chunked\r\n");
  head_.append("\r\n");
  if (phase_ == Phase::head_wait) {
    sink_.fill_slot(head_slot_, head_);
    phase_ = Phase::body;
  } else {
    sink_.append(head_);
  }
}

void ResponseFramer::finish() {
  handler_done_ = true;
  if (status_ == 0) write_status(200);
  send_block(body_buf_);
  body_buf_.clear();
  if (chunked_) sink_.append("0\r\n\r\n");
  if (phase_ != Phase::head_wait) start_discarding();
}

void ResponseFramer::abandon() {
  facts_.handler_failed = true;
  handler_done_ = true;
  body_buf_.clear();
  if (phase_ != Phase::head_wait) start_discarding();
}

// The reply is complete (or abandoned): the body the handler left unread is
// read and discarded, up to the limit, unless the connection closes anyway
// or its head already gave up on it.
void ResponseFramer::start_discarding() {
  RequestBody& body = req_.body;
  go_ahead_settled_ = true;  // the server's own reading never asks for the body
  phase_ = Phase::done;
  if (req_.content_length == 0 || body.at_end() || facts_.body == UnreadBody::given_up ||
      facts_.options_body_over_limit || (req_.content_length > 0 && req_.asks_close())) {
    body.close();
    return;
  }
  if (body.unread_declared() > kUnreadBodyLimit) {
    facts_.drop_abandoned = true;
    body.close();
    return;
  }
  phase_ = Phase::discarding;
  discard_limit_ = kUnreadBodyLimit;
  discarded_ = 0;
  discarded(discarder_.discard_buffered(discard_limit_));
}

std::int64_t ResponseFramer::discard_wanted() const {
  switch (phase_) {
    case Phase::head_wait:
      // The head waits only once the handler is done; until then it cannot read.
      return handler_done_ ? discard_limit_ - discarded_ : 0;
    case Phase::discarding:
      return discard_limit_ - discarded_;
    default:
      return 0;
  }
}

// Reading accumulates over calls; it ends at its limit, at the end of the
// body, or when the body fails.
void ResponseFramer::discarded(const Discarded& d) {
  if (phase_ != Phase::head_wait && phase_ != Phase::discarding) return;
  discarded_ += d.read;
  if (!d.end && !d.failed && discarded_ < discard_limit_) return;
  if (phase_ == Phase::head_wait) {
    if (discarded_ >= discard_limit_)
      facts_.body = UnreadBody::given_up;
    else if (d.failed)
      facts_.body = UnreadBody::failed;
    write_head();
    if (handler_done_) start_discarding();
    return;
  }
  if (d.failed)
    facts_.drop_failed = true;
  else if (!d.end && discarded_ >= discard_limit_)
    facts_.drop_abandoned = true;
  req_.body.close();
  phase_ = Phase::done;
}

Fate ResponseFramer::fate() const {
  FateInput in = facts_;
  in.body_short =
      !is_head_ && declared_ >= 0 && status_allows_body(status_) && written_ != declared_;
  return decide_connection_fate(in).fate;
}

}  // namespace http
