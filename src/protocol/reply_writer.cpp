#include "protocol/reply_writer.h"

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

constexpr std::string_view kRawHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

bool status_allows_body(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// A Content-Length the handler set: a decimal integer, else none (-1).
std::int64_t parse_declared_length(std::string_view v) {
  return common::parse_decimal(v).value_or(-1);
}

}  // namespace

ReplyWriter::ReplyWriter(Request& req, ReplySink& sink, BodyDrainer& drainer, ReplyStorage& storage)
    : req_(req),
      sink_(sink),
      drainer_(drainer),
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
}

void ReplyWriter::write_status(int code) {
  if (status_ != 0) return;
  if (code < 100 || code > 999)
    throw common::HandlerFailure("invalid status code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    // An interim reply goes out at once and sets no status.
    if (code == 100) continue_disarmed_ = true;
    std::string head;
    append_status_line(head, http11_, code);
    map_.write_to(head, {"Content-Length", "Transfer-Encoding"});
    head.append("\r\n");
    sink_.append(head);
    return;
  }
  if (!(code >= 101 && code <= 199)) continue_disarmed_ = true;
  status_ = code;
  snapshot_.copy_entries_from(map_);
  declared_ = parse_declared_length(snapshot_.get("Content-Length"));
}

ResponseWriter::WriteResult ReplyWriter::write_body(std::string_view bytes) {
  if (status_ == 0) write_status(200);
  if (bytes.empty()) return {0, nullptr};
  if (!status_allows_body(status_))
    return {0, "http: request method or response status code does not allow body"};
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ > declared_)
    return {0, "http: wrote more than the declared Content-Length"};
  continue_disarmed_ = true;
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

std::int64_t ReplyWriter::write_file(const common::FileRef& file, std::int64_t offset,
                                     std::int64_t count) {
  if (status_ == 0) write_status(200);
  if (count <= 0) return 0;
  if (is_head_ || declared_ < 0 || !status_allows_body(status_))
    return copy_through_body(file, offset, count);
  written_ += count;
  if (written_ > declared_) return 0;
  continue_disarmed_ = true;
  send_block(body_buf_);
  body_buf_.clear();
  sink_.append_file(file, offset, count);
  return count;
}

std::int64_t ReplyWriter::write_source(std::unique_ptr<BodySource> source, std::int64_t length) {
  if (status_ == 0) write_status(200);
  if (length <= 0) return 0;
  if (is_head_ || declared_ < 0 || !status_allows_body(status_))
    return copy_source_through_body(*source);
  written_ += length;
  if (written_ > declared_) return 0;
  continue_disarmed_ = true;
  send_block(body_buf_);
  body_buf_.clear();
  sink_.append_source(std::move(source), length);
  return length;
}

std::int64_t ReplyWriter::copy_through_body(const common::FileRef& file, std::int64_t offset,
                                            std::int64_t count) {
  // File bytes that cannot be queued as a file range (the body was already
  // being written) are read and written in pieces of this size.
  constexpr std::size_t kCopyPiece = 16 * 1024;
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

std::int64_t ReplyWriter::copy_source_through_body(BodySource& source) {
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

void ReplyWriter::arm_continue() {
  armed_ = true;
}

void ReplyWriter::body_read_starting() {
  if (!armed_ || continue_disarmed_ || continue_sent_) return;
  continue_sent_ = true;
  sink_.append("HTTP/1.1 100 Continue\r\n\r\n");
}

void ReplyWriter::mark_body_limit_hit() {
  close_after_ = true;
  body_limit_hit_ = true;
}

void ReplyWriter::send_block(std::string_view p) {
  if (!head_sent_) {
    head_sent_ = true;
    produce_head(p);
  }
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
// is finished without one. Every decision but the Connection line is made
// here; that one may have to wait until the unread request body has been
// read, which happens before the head goes out, so that a client sending a
// small body the handler did not want still gets a usable connection.
void ReplyWriter::produce_head(std::string_view p) {
  withheld_.clear();
  decide_length(p);
  decide_close();
  const bool discard = decide_unread_body();
  decide_delimiting();
  drain_limit_ = kUnreadBodyLimit + 1;
  if (discard) {
    Drain d = drainer_.drain_buffered(drain_limit_);
    drained_ = d.read;
    if (d.need_more && drained_ < drain_limit_) {
      phase_ = Phase::head_wait;
      head_slot_ = sink_.reserve_slot();
      return;
    }
    if (d.failed) close_after_ = true;
  }
  write_head();
}

// An automatic length for a short body of a handler that has returned.
void ReplyWriter::decide_length(std::string_view first_block) {
  const HeaderMap& h = snapshot_;
  if (handler_done_ && status_allows_body(status_) && !h.has("Content-Length") &&
      (!is_head_ || !first_block.empty())) {
    declared_ = static_cast<std::int64_t>(first_block.size());
    auto r = std::to_chars(length_text_, length_text_ + sizeof length_text_, first_block.size());
    add_length_ = std::string_view(length_text_, static_cast<std::size_t>(r.ptr - length_text_));
  }
}

// HTTP/1.0 keep-alive only when the reply's end is known; the request's and
// the handler's wish to close; an armed body that was not read to its end.
void ReplyWriter::decide_close() {
  const HeaderMap& h = snapshot_;
  if (req_.keep_alive && (is_head_ || declared_ >= 0 || !status_allows_body(status_))) {
    add_keep_alive_ = !h.has("Connection");
  } else if (!http11_ || req_.close) {
    close_after_ = true;
  }
  if (h.get("Connection") == "close") close_after_ = true;
  if (armed_ && !req_.body.at_end()) close_after_ = true;
}

// The unread body, before the head goes down: whether to read and drop it
// (a small one keeps the connection usable), give up on it, or close.
bool ReplyWriter::decide_unread_body() {
  const RequestBody& body = req_.body;
  if (req_.content_length == 0 || close_after_ || armed_) return false;
  if (body.closed() && !body.at_end()) {
    close_after_ = true;
    return false;
  }
  if (req_.content_length > 0 && body.unread_declared() >= kUnreadBodyLimit) {
    drained_ = kUnreadBodyLimit + 1;  // gives up without reading
    return false;
  }
  return true;
}

// What frames the body: nothing for HEAD and bodiless statuses, the declared
// length, chunks (HTTP/1.1), or the end of the connection (HTTP/1.0).
void ReplyWriter::decide_delimiting() {
  const bool allows_body = status_allows_body(status_);
  if (!allows_body) {
    withheld_.push_back("Content-Length");
    withheld_.push_back("Transfer-Encoding");
    if (status_ == 304) withheld_.push_back("Content-Type");
  }
  add_date_ = !snapshot_.has("Date");
  if (is_head_ || !allows_body || declared_ >= 0) {
    withheld_.push_back("Transfer-Encoding");
  } else if (http11_) {
    chunked_ = true;
    add_chunked_ = true;
  } else {
    close_after_ = true;
    withheld_.push_back("Transfer-Encoding");
  }
  if (chunked_) withheld_.push_back("Content-Length");
}

// The outcome for the unread body, the Connection line, then the head.
void ReplyWriter::write_head() {
  const HeaderMap& h = snapshot_;
  std::string_view add_connection = add_keep_alive_ ? "keep-alive" : "";
  bool gave_up = false;
  if (drained_ >= drain_limit_) {
    // Giving up on the unread body: the connection will not be reused, and
    // the reply says so whatever the version.
    gave_up = true;
    close_after_ = true;
    body_limit_hit_ = true;
    withheld_.push_back("Connection");
    add_connection = "close";
  }
  if (close_after_ && !value_holds_token(h.get("Connection"), "close")) {
    withheld_.push_back("Connection");
    if (http11_ || gave_up)
      add_connection = "close";
    else
      add_connection = {};  // a 1.0 close needs no word, and keep-alive would be wrong
  }
  head_.clear();
  append_status_line(head_, http11_, status_);
  h.write_to(head_, withheld_);
  if (add_date_) {
    head_.append("Date: ");
    head_.append(current_http_date());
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
    phase_ = Phase::writing;
  } else {
    sink_.append(head_);
  }
}

void ReplyWriter::finish() {
  handler_done_ = true;
  if (status_ == 0) write_status(200);
  send_block(body_buf_);
  body_buf_.clear();
  if (chunked_) sink_.append("0\r\n\r\n");
  if (phase_ != Phase::head_wait) start_closing_body();
}

void ReplyWriter::abandon() {
  failed_ = true;
  handler_done_ = true;
  body_buf_.clear();
  if (phase_ != Phase::head_wait) start_closing_body();
}

// Step 5 of finishing: the body the handler left unread.
void ReplyWriter::start_closing_body() {
  RequestBody& body = req_.body;
  continue_disarmed_ = true;  // the server's own reading never asks for the body
  phase_ = Phase::done;
  if (req_.content_length == 0 || body.at_end() || body_limit_hit_ ||
      (req_.content_length > 0 && req_.close)) {
    body.close();
    return;
  }
  if (body.unread_declared() > kUnreadBodyLimit) {
    abandoned_ = !armed_;
    body.close();
    return;
  }
  phase_ = Phase::closing_body;
  drain_limit_ = kUnreadBodyLimit;
  drained_ = 0;
  drained(drainer_.drain_buffered(drain_limit_));
}

std::int64_t ReplyWriter::wanted_drain() const {
  if (phase_ != Phase::head_wait && phase_ != Phase::closing_body) return 0;
  // The head waits only once the handler is done; until then it cannot read.
  if (phase_ == Phase::head_wait && !handler_done_) return 0;
  return drain_limit_ - drained_;
}

// Reading accumulates over calls; a phase ends at its limit, at the end of
// the body, or when the body fails.
void ReplyWriter::drained(const Drain& d) {
  if (phase_ != Phase::head_wait && phase_ != Phase::closing_body) return;
  drained_ += d.read;
  if (!d.end && !d.failed && drained_ < drain_limit_) return;
  if (phase_ == Phase::head_wait) {
    if (d.failed) close_after_ = true;
    write_head();
    if (handler_done_) start_closing_body();
    return;
  }
  if (d.failed)
    close_after_ = true;
  else if (!d.end && drained_ >= drain_limit_)
    abandoned_ = !armed_;
  req_.body.close();
  phase_ = Phase::done;
}

After ReplyWriter::after() const {
  const bool close =
      close_after_ || abandoned_ || failed_ ||
      (!is_head_ && declared_ >= 0 && status_allows_body(status_) && written_ != declared_);
  if (!close) return After::keep;
  if (failed_) return After::close;
  return (body_limit_hit_ || abandoned_) ? After::linger : After::close;
}

std::string raw_head_too_large_reply() {
  std::string r = "HTTP/1.1 431 Request Header Fields Too Large";
  r.append(kRawHeaders);
  r.append("431 Request Header Fields Too Large");
  return r;
}

std::string raw_unsupported_transfer_coding_reply() {
  std::string r = "HTTP/1.1 501 Not Implemented";
  r.append(kRawHeaders);
  r.append("Unsupported transfer encoding");
  return r;
}

std::string raw_rejection_reply(int code, std::string_view reason) {
  std::string status =
      std::to_string(code) + " " + std::string(status_text(code)) + ": " + std::string(reason);
  std::string r = "HTTP/1.1 " + status;
  r.append(kRawHeaders);
  r.append(status);
  return r;
}

std::string raw_bad_request_reply() {
  std::string r = "HTTP/1.1 400 Bad Request";
  r.append(kRawHeaders);
  r.append("400 Bad Request");
  return r;
}

}  // namespace http
