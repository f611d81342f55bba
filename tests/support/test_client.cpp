/*
 * Implements the raw test client: a blocking loopback socket and a pending_ buffer that fill
 * extends by one receive at a time. read_all, closed_by_peer and read_reply all draw from that
 * buffer, so bytes received past one reply stay queued for the next read_reply on the same Client.
 * read_reply frames a reply as an HTTP client would, and exchange wraps one connect, send and
 * read.
 */
#include "support/test_client.h"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

// Names compare byte for byte, so "content-length" does not find "Content-Length"; the first match
// in wire order wins.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Reply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Throwing here means every other method can assume socket_ holds a connected socket.
Client::Client(int port) : socket_(sock::connect_loopback(port)) {
  if (socket_ == sock::kNoSocket) throw std::runtime_error("connect failed");
}

Client::~Client() {
  sock::close_socket(socket_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = sock::send_some(socket_, bytes.data(), bytes.size());
    // A send of zero or less ends the loop quietly, and the unsent rest of bytes is dropped
    // without an error.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_write() {
  sock::shutdown_write(socket_);
}

void Client::reset_on_close() {
  sock::reset_on_close(socket_);
}

// One wait and at most one receive; false on timeout or at the end, and a receive of zero or less
// sets eof_ so later calls return false at once.
bool Client::fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  if (!sock::wait_readable(socket_, timeout)) return false;
  char buf[65536];
  const long n = sock::receive_some(socket_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Client::read_all(std::chrono::milliseconds timeout) {
  // The timeout covers the whole call, not each receive: the time left is recomputed before every
  // fill.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  // Returns everything buffered, including bytes left by earlier reads, and leaves pending_ empty.
  return std::exchange(pending_, {});
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
  // Bytes already buffered mean the peer did not close without sending more.
  if (!pending_.empty()) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A timeout without the end gives false; a fill that reaches the end leaves the loop through
    // eof_.
    if (!fill(left) && !eof_) return false;
    if (!pending_.empty()) return false;
  }
  return pending_.empty();
}

std::optional<Reply> Client::read_reply(bool head_request) {
  const auto timeout = std::chrono::seconds(10);
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(timeout)) return std::nullopt;
  Reply r;
  // The head keeps the last line's CRLF so each header line below ends in one; for "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n", head_end is 21 and head ends just after "A: b\r\n".
  std::string head = pending_.substr(0, head_end + 2);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // The code follows the nine bytes of "HTTP/1.1 "; a status line under twelve bytes leaves status
  // at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  pos += 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    // Only lines with ": " are kept; a header sent as "Name:value" is skipped.
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  std::size_t consumed = head_end + 4;
  // Receives until pending_ holds total bytes, or false if the connection ends or a wait times out
  // first.
  auto need = [&](std::size_t total) {
    while (pending_.size() < total)
      if (!fill(timeout)) return false;
    return true;
  };
  // These replies carry no body whatever their framing headers say.
  bool no_body =
      head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (!no_body) {
    if (auto cl = r.header("Content-Length")) {
      // A non-numeric value makes stoull throw rather than give nullopt.
      std::size_t n = std::stoull(*cl);
      if (!need(consumed + n)) return std::nullopt;
      r.body = pending_.substr(consumed, n);
      consumed += n;
    } else if (r.header("Transfer-Encoding") == std::optional<std::string>("chunked")) {
      for (;;) {
        std::size_t eol;
        while ((eol = pending_.find("\r\n", consumed)) == std::string::npos)
          if (!fill(timeout)) return std::nullopt;
        // Sizes are read as hex up to the line end; after each chunk's data two bytes are stepped
        // over as its CRLF, and the zero-size chunk ends the body.
        std::size_t size = std::stoull(pending_.substr(consumed, eol - consumed), nullptr, 16);
        consumed = eol + 2;
        if (!need(consumed + size + 2)) return std::nullopt;
        r.body.append(pending_, consumed, size);
        consumed += size + 2;
        if (size == 0) break;
      }
    } else {
      // Neither length nor chunked: the body runs until the server closes or a ten-second wait
      // brings nothing.
      while (fill(timeout)) {
      }
      r.body = pending_.substr(consumed);
      consumed = pending_.size();
    }
  }
  // raw holds exactly this reply's bytes; anything after it stays in pending_ for the next call.
  r.raw = pending_.substr(0, consumed);
  pending_.erase(0, consumed);
  return r;
}

// The Client, and with it the socket, is closed when this returns.
std::optional<Reply> exchange(int port, std::string_view request, bool head_request) {
  Client c(port);
  c.send(request);
  return c.read_reply(head_request);
}

}  // namespace test_support
