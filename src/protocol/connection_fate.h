#pragma once

// Whether a connection outlives its reply, and the Connection line that says
// so: decided here and nowhere else. The parser, the reply writer and the
// connection gather the facts below; the writer puts the line in the head,
// and the connection keeps, closes, or half-closes and lingers as told.
//
// Beside this, a connection ends when its peer ends it or its socket fails.

#include <chrono>
#include <optional>
#include <string_view>

namespace http {

// What a request's head says about persistence, as the parser found it.
struct RequestWish {
  bool lists_close = false;             // some Connection value lists "close"
  bool lists_keep_alive = false;        // some Connection value lists "keep-alive"
  bool first_holds_close = false;       // the first Connection value holds the token "close"
  bool first_holds_keep_alive = false;  // ... the token "keep-alive"
  bool transfer_coding_on_10 = false;   // Transfer-Encoding on HTTP/1.0
  bool both_framings = false;           // chunked and Content-Length together
  bool preface = false;                 // the HTTP/2 connection preface
};

// The request asks to close after its reply. Besides what it says, a
// request framed in a way that only a confused or hostile intermediary
// sends (a Transfer-Encoding on 1.0, both framings at once) and the HTTP/2
// preface count as asking: the connection is not worth reusing after them.
// `http11`: the request's version is 1.1 or later.
bool asks_close(const RequestWish& w, bool http11);
// An HTTP/1.0 request asks to be kept alive.
bool asks_keep_alive(const RequestWish& w, bool http11);

// How a connection goes on after a reply: kept for the next request,
// closed at once, or half-closed and closed after the linger time (so that
// request bytes it will never read do not make the host reset the reply
// away before the client has read it).
enum class Fate { keep, close, linger };
inline constexpr std::chrono::milliseconds kLingerTime{500};

// What became of the request head.
enum class HeadOutcome {
  request,     // a request was read and answered
  rejected,    // answered with a raw rejection reply
  too_large,   // answered with the raw 431 reply
  no_request,  // the connection ended, or failed, before a request
};

// What became, before the head went out, of the request body the handler
// did not read.
enum class UnreadBody {
  none,              // none, or read to its end (also by the server, to keep the connection)
  waiting_continue,  // the client waits for 100 Continue and it never came
  closed_early,      // the handler closed it before its end
  failed,            // reading it failed: bad chunked framing, or the peer ended early
  given_up,          // too much to read and drop
};

struct FateInput {
  HeadOutcome head = HeadOutcome::request;
  bool http11 = true;  // the request's version is 1.1 or later
  RequestWish request;
  // The reply's head.
  bool method_head = false;  // the method is HEAD
  bool status_allows_body = true;
  bool length_declared = false;  // the handler's Content-Length, or the automatic one
  // The first Connection value the handler set, if it set one.
  std::optional<std::string_view> handler_connection;
  // The server's own OPTIONS * reply read more body than it takes.
  bool options_body_over_limit = false;
  UnreadBody body = UnreadBody::none;
  // Known only once the reply is complete; the Connection line never depends
  // on them (it has gone out by then).
  bool body_short = false;      // the body did not match its declared length
  bool handler_failed = false;  // no reply was finished: close at once
  bool drop_failed = false;     // reading the unread body after the reply failed
  bool drop_abandoned = false;  // ... found too much of it to read
};

// The Connection line of the reply's head.
enum class ConnectionLine {
  as_set,      // the handler's Connection lines, if any, as they are
  keep_alive,  // "keep-alive" added
  close,       // the handler's withheld, "close" added
  none,        // the handler's withheld, nothing added
};

struct ConnectionFate {
  Fate fate = Fate::keep;
  ConnectionLine line = ConnectionLine::as_set;
};

ConnectionFate decide_connection_fate(const FateInput& in);

}  // namespace http
