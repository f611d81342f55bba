// Serving one connection: reading requests in order, the response writer that
// frames each reply, and the decision to keep or close the connection.

#include "io/connection.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/conn_reader.h"
#include "protocol/header_map.h"
#include "protocol/http_date.h"
#include "protocol/request.h"
#include "protocol/request_parser.h"
#include "protocol/response_writer.h"
#include "io/server.h"
#include "protocol/status.h"

namespace http {
namespace {

constexpr std::size_t kBodyBufferSize = 2048;
constexpr std::size_t kOutputBufferSize = 4096;
constexpr std::int64_t kUnreadBodyLimit = 262144;
constexpr std::int64_t kOptionsBodyLimit = 4096;
constexpr std::size_t kTraceLimit = 65536;
constexpr auto kLinger = std::chrono::milliseconds(500);

constexpr std::string_view kRawHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string current_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) {
      out.append(names[i]);
      out.push_back('\n');
    }
    std::free(names);
  }
  return out;
}

// A handler failure raised by the server itself; it carries the call stack
// of the point where it was raised.
class HandlerFailure : public std::exception {
 public:
  explicit HandlerFailure(std::string what) : what_(std::move(what)), trace_(current_trace()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& trace() const { return trace_; }

 private:
  std::string what_;
  std::string trace_;
};

// Gives the untouched part of this thread's stack back to the host: a kept
// connection that waits for its next request should hold only what it uses.
void release_unused_stack() {
  thread_local char* stack_low = nullptr;
  if (stack_low == nullptr) {
    pthread_attr_t attr;
    if (::pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    ::pthread_attr_getstack(&attr, &addr, &size);
    ::pthread_attr_destroy(&attr);
    stack_low = static_cast<char*>(addr);
  }
  char here;
  const std::uintptr_t page = 4096;
  std::uintptr_t low = (reinterpret_cast<std::uintptr_t>(stack_low) + page - 1) & ~(page - 1);
  std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(&here) - 1024) & ~(page - 1);
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// Reads the connection. Waiting between requests is not limited in time; a
// receive time-out only tells a connection that has been idle for a second
// to give back the memory it does not need while it waits on.
class SocketSource final : public ByteSource {
 public:
  static constexpr int kIdleAfterSeconds = 1;

  SocketSource(int fd, std::function<void()> on_idle) : fd_(fd), on_idle_(std::move(on_idle)) {}

  // Whether the connection is between requests (set by the connection loop).
  // The time-out is set only once a connection is kept, so a connection that
  // serves one request pays nothing for it.
  void set_between_requests(bool between) {
    between_ = between;
    if (between && !timeout_set_) {
      timeout_set_ = true;
      set_timeout(kIdleAfterSeconds);
    }
  }

  long read_some(char* buf, std::size_t cap) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0 && trimmed_) {
        trimmed_ = false;
        set_timeout(kIdleAfterSeconds);
      }
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (between_ && !trimmed_) {
          on_idle_();
          trimmed_ = true;
          set_timeout(0);  // from now on wait without waking up
        }
        continue;
      }
      return -1;
    }
  }

 private:
  void set_timeout(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_;
  std::function<void()> on_idle_;
  bool between_ = false;
  bool timeout_set_ = false;
  bool trimmed_ = false;
};

// The connection's 4,096-byte output buffer. A failed write is remembered and
// every later write fails with it.
class ConnOutput {
 public:
  explicit ConnOutput(int fd)
      : fd_(fd),
        buf_(static_cast<char*>(std::aligned_alloc(kOutputBufferSize, kOutputBufferSize))) {
    if (buf_ == nullptr) throw std::bad_alloc();
  }
  ~ConnOutput() { std::free(buf_); }
  ConnOutput(const ConnOutput&) = delete;
  ConnOutput& operator=(const ConnOutput&) = delete;

  // The buffer is one page of its own: an idle connection hands it back.
  void release_idle_memory() {
    if (len_ == 0) ::madvise(buf_, kOutputBufferSize, MADV_DONTNEED);
  }

  bool failed() const { return failed_; }

  void write(std::string_view d) {
    if (failed_ || d.empty()) return;
    if (len_ + d.size() <= kOutputBufferSize) {
      std::memcpy(buf_ + len_, d.data(), d.size());
      len_ += d.size();
      return;
    }
    if (d.size() < kOutputBufferSize) {
      // Top the buffer up, send it, keep the rest.
      std::size_t room = kOutputBufferSize - len_;
      std::memcpy(buf_ + len_, d.data(), room);
      len_ = kOutputBufferSize;
      flush();
      d.remove_prefix(room);
      std::memcpy(buf_, d.data(), d.size());
      len_ = d.size();
      return;
    }
    // A large block goes out together with what is buffered, in one call.
    iovec iov[2] = {{buf_, len_}, {const_cast<char*>(d.data()), d.size()}};
    send_vec(iov, 2, 0);
    len_ = 0;
  }

  void flush(int flags = 0) {
    if (failed_ || len_ == 0) {
      len_ = 0;
      return;
    }
    iovec iov{buf_, len_};
    send_vec(&iov, 1, flags);
    len_ = 0;
  }

  // Sends `count` bytes of `file` from `offset`; returns the bytes that came
  // from the file (fewer when it ends early or a write fails).
  std::int64_t send_file(int file, std::int64_t offset, std::int64_t count) {
    if (failed_) return 0;
    if (len_ + static_cast<std::size_t>(count) <= kOutputBufferSize) {
      // Small bodies leave together with the head in one write.
      std::int64_t got = 0;
      while (got < count) {
        ssize_t n = ::pread(file, buf_ + len_, static_cast<std::size_t>(count - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len_ += static_cast<std::size_t>(n);
        got += n;
      }
      return got;
    }
#ifdef SCRIPT_SERVER_BODY_COPY
    flush(MSG_MORE);
    return copy_by_reading(file, offset, count);
#endif
    flush(MSG_MORE);
    off_t off = static_cast<off_t>(offset);
    std::int64_t sent = 0;
    while (sent < count && !failed_) {
      // One call asks for everything left; the host caps a single call.
      std::size_t piece =
          static_cast<std::size_t>(std::min<std::int64_t>(count - sent, 0x7ffff000));
      ssize_t n = ::sendfile(fd_, file, &off, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
        return sent + copy_by_reading(file, offset + sent, count - sent);
      }
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;  // the file ended early
      sent += n;
    }
    return sent;
  }

 private:
  std::int64_t copy_by_reading(int file, std::int64_t offset, std::int64_t count) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    std::int64_t done = 0;
    while (done < count && !failed_) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(count - done, static_cast<std::int64_t>(kPiece)));
      ssize_t n = ::pread(file, piece.get(), want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      iovec iov{piece.get(), static_cast<std::size_t>(n)};
      send_vec(&iov, 1, 0);
      if (!failed_) done += n;
    }
    return done;
  }

  void send_vec(iovec* iov, int cnt, int flags) {
    msghdr msg{};
    while (cnt > 0 && !failed_) {
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(cnt);
      ssize_t n = ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return;
      }
      std::size_t left = static_cast<std::size_t>(n);
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --cnt;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
  }

  int fd_;
  char* buf_;
  std::size_t len_ = 0;
  bool failed_ = false;
};

bool status_allows_body(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

std::int64_t parse_declared_length(std::string_view v) {
  if (v.empty()) return -1;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

enum class After { keep, close, linger };

// Storage a connection reuses for each of its replies, so a kept connection
// stops allocating once it has served a request or two.
struct ReplyStorage {
  HeaderMap map;
  HeaderMap snapshot;
  std::string body_buf;
  std::string head;
  std::vector<std::string_view> withheld;
};

// The response writer of one request.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Request& req, ConnOutput& out, ReplyStorage& storage)
      : req_(req),
        out_(out),
        is_head_(req.method == "HEAD"),
        http11_(req.proto_at_least(1, 1)),
        map_(storage.map),
        snapshot_(storage.snapshot),
        body_buf_(storage.body_buf),
        head_(storage.head),
        withheld_(storage.withheld) {
    map_.clear();
    body_buf_.clear();
    body_buf_.reserve(kBodyBufferSize);
  }

  HeaderMap& header_map() override { return map_; }

  void write_status(int code) override {
    if (status_ != 0) return;
    if (code < 100 || code > 999)
      throw HandlerFailure("invalid status code " + std::to_string(code));
    if (code >= 100 && code <= 199 && code != 101) {
      if (code == 100) continue_disarmed_ = true;
      std::string head;
      append_status_line(head, http11_, code);
      map_.write_to(head, {"Content-Length", "Transfer-Encoding"});
      head.append("\r\n");
      out_.write(head);
      out_.flush();
      return;
    }
    if (!(code >= 101 && code <= 199)) continue_disarmed_ = true;
    status_ = code;
    snapshot_.copy_entries_from(map_);
    declared_ = parse_declared_length(snapshot_.get("Content-Length"));
  }

  WriteResult write_body(std::string_view bytes) override {
    if (status_ == 0) write_status(200);
    if (bytes.empty()) return {0, nullptr};
    if (!status_allows_body(status_))
      return {0, "http: request method or response status code does not allow body"};
    written_ += static_cast<std::int64_t>(bytes.size());
    if (declared_ >= 0 && written_ > declared_)
      return {0, "http: wrote more than the declared Content-Length"};
    continue_disarmed_ = true;
    std::size_t n = bytes.size();
    while (bytes.size() > kBodyBufferSize - body_buf_.size()) {
      if (body_buf_.empty()) {
        send_block(bytes);
        bytes = {};
        break;
      }
      std::size_t room = kBodyBufferSize - body_buf_.size();
      body_buf_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      send_block(body_buf_);
      body_buf_.clear();
    }
    body_buf_.append(bytes);
    if (out_.failed()) return {0, "write: connection failed"};
    return {n, nullptr};
  }

  std::int64_t write_file(int fd, std::int64_t offset, std::int64_t count) override {
    if (status_ == 0) write_status(200);
    if (count <= 0) return 0;
    if (is_head_ || declared_ < 0 || !status_allows_body(status_))
      return copy_through_body(fd, offset, count);
    if (written_ + count > declared_) {
      written_ += count;
      return 0;
    }
    written_ += count;
    continue_disarmed_ = true;
    send_block(body_buf_);
    body_buf_.clear();
    std::int64_t sent = out_.send_file(fd, offset, count);
    written_ -= count - sent;  // a short copy must close the connection
    return sent;
  }

  // 100-continue: armed for this request's body.
  void arm_continue() {
    armed_ = true;
    req_.body.set_first_read_hook(&ConnWriter::on_first_read, this);
  }

  // After the handler has returned: the rest of the reply and the decision.
  After finish() {
    handler_done_ = true;
    if (status_ == 0) write_status(200);
    send_block(body_buf_);
    body_buf_.clear();
    if (chunked_) out_.write("0\r\n\r\n");
    out_.flush();
    bool abandoned = close_body();
    bool close =
        close_after_ || out_.failed() || abandoned ||
        (!is_head_ && declared_ >= 0 && status_allows_body(status_) && written_ != declared_);
    if (!close) return After::keep;
    return (body_limit_hit_ || abandoned) ? After::linger : After::close;
  }

  // After a handler failure: what went down is sent, nothing is added.
  void abandon() {
    body_buf_.clear();
    out_.flush();
    close_body();
  }

  void mark_body_limit_hit() {
    close_after_ = true;
    body_limit_hit_ = true;
  }

 private:
  static void on_first_read(void* self) { static_cast<ConnWriter*>(self)->send_continue(); }

  void send_continue() {
    if (!armed_ || continue_disarmed_ || continue_sent_) return;
    continue_sent_ = true;
    out_.write("HTTP/1.1 100 Continue\r\n\r\n");
    out_.flush();
  }

  std::int64_t copy_through_body(int fd, std::int64_t offset, std::int64_t count) {
    std::vector<char> piece(16 * 1024);
    std::int64_t done = 0;
    while (done < count) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(count - done, static_cast<std::int64_t>(piece.size())));
      ssize_t n = ::pread(fd, piece.data(), want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_body(std::string_view(piece.data(), static_cast<std::size_t>(n))).ok()) break;
      done += n;
    }
    return done;
  }

  // Reads and drops up to `limit` body bytes; returns the count and whether
  // the end was reached or reading failed.
  struct Drain {
    std::int64_t read = 0;
    bool end = false;
    bool failed = false;
  };
  Drain drain_body(std::int64_t limit) {
    Drain d;
    char sink[4096];
    while (d.read < limit) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(limit - d.read, sizeof sink));
      long n = req_.body.read(sink, want);
      if (n == 0) {
        d.end = true;
        break;
      }
      if (n < 0) {
        d.failed = true;
        break;
      }
      d.read += n;
    }
    return d;
  }

  // Step 5 of finishing: the body the handler left unread.
  bool close_body() {
    RequestBody& body = req_.body;
    continue_disarmed_ = true;  // the server's own reading never asks for the body
    if (req_.content_length == 0 || body.at_end() || body_limit_hit_) {
      body.close();
      return false;
    }
    if (req_.content_length > 0 && req_.close) {
      body.close();
      return false;
    }
    bool abandoned = false;
    if (body.unread_declared() > kUnreadBodyLimit) {
      abandoned = true;
    } else {
      Drain d = drain_body(kUnreadBodyLimit);
      if (d.failed)
        close_after_ = true;
      else if (!d.end && d.read >= kUnreadBodyLimit)
        abandoned = true;
    }
    body.close();
    return abandoned && !armed_;
  }

  void send_block(std::string_view p) {
    if (!head_sent_) {
      produce_head(p);
      head_sent_ = true;
    }
    if (p.empty() || is_head_) return;
    if (chunked_) {
      char line[24];
      auto r = std::to_chars(line, line + 16, p.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      out_.write(std::string_view(line, static_cast<std::size_t>(r.ptr + 2 - line)));
      out_.write(p);
      out_.write("\r\n");
    } else {
      out_.write(p);
    }
  }

  // Unread body before the head goes down (a small unwanted body is read so
  // the connection stays usable; a large one makes the reply close it).
  void discard_before_head() {
    RequestBody& body = req_.body;
    if (req_.content_length == 0 || close_after_ || armed_) return;
    if (body.closed() && !body.at_end()) {
      close_after_ = true;
      return;
    }
    if (req_.content_length > 0 && body.unread_declared() >= kUnreadBodyLimit) {
      give_up_ = true;
      return;
    }
    Drain d = drain_body(kUnreadBodyLimit + 1);
    if (d.read >= kUnreadBodyLimit + 1)
      give_up_ = true;
    else if (d.failed)
      close_after_ = true;
  }

  void produce_head(std::string_view p) {
    const HeaderMap& h = snapshot_;
    const bool allows_body = status_allows_body(status_);
    std::vector<std::string_view>& withheld = withheld_;
    withheld.clear();
    char length_text[24];
    std::string_view add_length;
    std::string_view add_connection;
    bool add_date = false;

    // 1. Automatic length for a short body of a handler that has returned.
    if (handler_done_ && allows_body && !h.has("Content-Length") && (!is_head_ || !p.empty())) {
      declared_ = static_cast<std::int64_t>(p.size());
      auto r = std::to_chars(length_text, length_text + sizeof length_text, p.size());
      add_length = std::string_view(length_text, static_cast<std::size_t>(r.ptr - length_text));
    }
    // 2. HTTP/1.0 keep-alive only when the reply's end is known.
    if (req_.keep_alive && (is_head_ || declared_ >= 0 || !allows_body)) {
      if (!h.has("Connection")) add_connection = "keep-alive";
    } else if (!http11_ || req_.close) {
      close_after_ = true;
    }
    // 3.
    std::string_view first_connection = h.get("Connection");
    if (first_connection == "close") close_after_ = true;
    // 4. An armed body that was not read to its end.
    if (armed_ && !req_.body.at_end()) close_after_ = true;
    // 5.
    discard_before_head();
    if (give_up_) {
      close_after_ = true;
      body_limit_hit_ = true;
      withheld.push_back("Connection");
      add_connection = "close";
    }
    // 6.
    if (!allows_body) {
      withheld.push_back("Content-Length");
      withheld.push_back("Transfer-Encoding");
      if (status_ == 304) withheld.push_back("Content-Type");
    }
    // 7.
    if (!h.has("Date")) add_date = true;
    // 8. Delimiting the body.
    bool add_chunked = false;
    if (is_head_ || !allows_body) {
      withheld.push_back("Transfer-Encoding");
    } else if (declared_ >= 0) {
      withheld.push_back("Transfer-Encoding");
    } else if (http11_) {
      chunked_ = true;
      add_chunked = true;
    } else {
      close_after_ = true;
      withheld.push_back("Transfer-Encoding");
    }
    // 9.
    if (chunked_) withheld.push_back("Content-Length");
    // 10.
    if (close_after_ && !value_holds_token(first_connection, "close")) {
      withheld.push_back("Connection");
      add_connection = http11_ ? std::string_view("close") : std::string_view();
    }
    // 11.
    std::string& head = head_;
    head.clear();
    append_status_line(head, http11_, status_);
    h.write_to(head, withheld);
    if (add_date) {
      head.append("Date: ");
      head.append(current_http_date());
      head.append("\r\n");
    }
    if (!add_length.empty()) {
      head.append("Content-Length: ");
      head.append(add_length);
      head.append("\r\n");
    }
    if (!add_connection.empty()) {
      head.append("Connection: ");
      head.append(add_connection);
      head.append("\r\n");
    }
    if (add_chunked) head.append("Transfer-Encoding: chunked\r\n");
    head.append("\r\n");
    out_.write(head);
  }

  Request& req_;
  ConnOutput& out_;
  const bool is_head_;
  const bool http11_;
  HeaderMap& map_;
  HeaderMap& snapshot_;
  std::string& body_buf_;
  std::string& head_;
  std::vector<std::string_view>& withheld_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool handler_done_ = false;
  bool body_limit_hit_ = false;
  bool give_up_ = false;
  bool armed_ = false;
  bool continue_disarmed_ = false;
  bool continue_sent_ = false;
};

// OPTIONS "*": an empty 200 answered by the server itself.
void global_options_reply(ConnWriter& w, Request& req) {
  w.header_map().set("Content-Length", "0");
  if (req.content_length == 0) return;
  char sink[4096];
  std::int64_t total = 0;
  while (total <= kOptionsBodyLimit) {
    long n = req.body.read(sink, sizeof sink);
    if (n <= 0) break;
    total += n;
  }
  if (total > kOptionsBodyLimit) {
    w.mark_body_limit_hit();
    w.header_map().set("Connection", "close");
  }
}

void log_handler_failure(const LogFn& log, const std::string& remote, const char* what,
                         std::string trace) {
  if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
  if (trace.empty() || trace.back() != '\n') trace.push_back('\n');
  std::string line = "http: panic serving ";
  line.append(remote);
  line.append(": ");
  line.append(what);
  line.push_back('\n');
  line.append(trace);
  log(line);
}

After run_request(Request& req, ConnOutput& out, ReplyStorage& storage, const Handler& handler,
                  const LogFn& log) {
  ConnWriter w(req, out, storage);
  std::string_view expect = req.header.get("Expect");
  bool expectation_failed = false;
  if (value_holds_token(expect, "100-continue")) {
    if (req.proto_at_least(1, 1) && req.content_length != 0) w.arm_continue();
  } else if (!expect.empty()) {
    expectation_failed = true;
  }
  try {
    if (expectation_failed) {
      w.header_map().set("Connection", "close");
      w.write_status(417);
    } else if (req.method == "OPTIONS" && req.target == "*") {
      global_options_reply(w, req);
    } else {
      handler(w, req);
    }
    After a = w.finish();
    if (expectation_failed && a == After::keep) a = After::close;
    return a;
  } catch (const AbortHandler&) {
  } catch (const HandlerFailure& e) {
    log_handler_failure(log, req.remote_addr, e.what(), e.trace());
  } catch (const std::exception& e) {
    log_handler_failure(log, req.remote_addr, e.what(), current_trace());
  } catch (...) {
    log_handler_failure(log, req.remote_addr, "unknown failure", current_trace());
  }
  w.abandon();
  return After::close;
}

void send_raw(int fd, const std::string& reply) {
  std::size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Half-close, give the peer time to read the reply, then close, so unread
// request bytes do not turn the close into a reset that destroys the reply.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(kLinger);
}

}  // namespace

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

std::string system_message(int err) {
  char buf[256];
  const char* m = ::strerror_r(err, buf, sizeof buf);
  return m;
}

void serve_connection(UniqueFd conn, std::string remote_addr, const Handler& handler,
                      const LogFn& log) {
  ConnOutput out(conn.get());
  auto req = std::make_unique<Request>();
  auto storage = std::make_unique<ReplyStorage>();
  ConnReader* reader_ptr = nullptr;
  SocketSource source(conn.get(), [&] {
    out.release_idle_memory();
    if (reader_ptr != nullptr) reader_ptr->release_idle_memory();
    storage->body_buf = std::string();
    release_unused_stack();
  });
  ConnReader reader(source);
  reader_ptr = &reader;
  std::string previous_method;
  for (;;) {
    ReadResult r = read_request(reader, previous_method, *req);
    switch (r.status) {
      case ReadStatus::ok:
        break;
      case ReadStatus::end_of_input:
        return;
      case ReadStatus::head_too_large:
        send_raw(conn.get(), raw_head_too_large_reply());
        linger_close(conn.get());
        return;
      case ReadStatus::unsupported_transfer_coding:
        send_raw(conn.get(), raw_unsupported_transfer_coding_reply());
        return;
      case ReadStatus::rejected:
        send_raw(conn.get(), raw_rejection_reply(r.code, r.reason));
        return;
      case ReadStatus::bad_request:
        send_raw(conn.get(), raw_bad_request_reply());
        return;
    }
    req->remote_addr = remote_addr;
    After after = run_request(*req, out, *storage, handler, log);
    if (after == After::linger) linger_close(conn.get());
    if (after != After::keep) return;
    previous_method = req->method;
    source.set_between_requests(true);
    bool next = reader.wait_for(4);
    source.set_between_requests(false);
    if (!next) return;
  }
}

}  // namespace http
