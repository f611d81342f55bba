/*
 * Builds the replies the server writes itself: complete raw replies for rejected heads, each a
 * status line, shared headers and a short body, and the 417 and OPTIONS "*" replies made through a
 * writer.
 */
#include "protocol/own_replies.h"

#include "protocol/status.h"

namespace http {
namespace {

// Its leading CRLF ends the status line and its blank line ends the head, so the body text follows
// it directly.
constexpr std::string_view kRawHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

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

// The status line's text is repeated as the body, so the client sees the reason either way.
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

bool is_options_asterisk(const Request& req) {
  return req.method == "OPTIONS" && req.target == "*";
}

void reply_expectation_failed(ResponseWriter& w) {
  w.header_map().set("Connection", "close");
  w.write_status(417);
}

void reply_options_asterisk(ResponseFramer& w, Request& req) {
  w.header_map().set("Content-Length", "0");
  // No declared body: nothing to read.
  if (req.content_length == 0) return;
  char sink[4096];
  std::int64_t total = 0;
  // Reading continues while the total is within the limit, so 4097 collected bytes read as 4096
  // then 1, giving 4097.
  while (total <= kOptionsBodyLimit) {
    const long n = req.body.read(sink, sizeof sink);
    // Zero is the end of the body and a negative count is a failed body; both stop reading.
    if (n <= 0) break;
    total += n;
  }
  if (total > kOptionsBodyLimit) {
    w.options_body_over_limit();
    w.header_map().set("Connection", "close");
  }
}

}  // namespace http
