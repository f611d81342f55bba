#include "protocol/connection_fate.h"

#include "protocol/request_parser.h"

namespace http {

bool asks_close(const RequestWish& w, bool http11) {
  return (!http11 && !w.lists_keep_alive) || w.lists_close || w.first_holds_close || w.preface ||
         w.transfer_coding_on_10 || w.both_framings;
}

bool asks_keep_alive(const RequestWish& w, bool http11) {
  return !http11 && !w.transfer_coding_on_10 && w.first_holds_keep_alive;
}

ConnectionFate decide_connection_fate(const FateInput& in) {
  switch (in.head) {
    case HeadOutcome::request:
      break;
    case HeadOutcome::too_large:
      // The client may still be sending its head: linger so it reads the 431.
      return {Fate::linger, ConnectionLine::none};
    case HeadOutcome::rejected:
    case HeadOutcome::no_request:
      return {Fate::close, ConnectionLine::none};
  }

  // The end of the reply is known without closing the connection.
  const bool end_known = in.method_head || in.length_declared || !in.status_allows_body;
  const RequestWish& req = in.request;

  // What the request asked: a 1.0 client may keep the connection only where
  // the reply's end is known; otherwise a 1.0 request, or one that asks to
  // close, closes.
  bool close = false;
  bool keep_alive_line = false;
  if (asks_keep_alive(req, in.http11) && end_known)
    keep_alive_line = !in.handler_connection.has_value();
  else if (!in.http11 || asks_close(req, in.http11))
    close = true;
  // What the handler asked, with the value exactly "close". The server's own
  // replies to an unmet Expect, to OPTIONS * and to the target "*" ask so too.
  const std::string_view handler_connection = in.handler_connection.value_or("");
  if (handler_connection == "close") close = true;
  // The request body, where the connection would have to read past what the
  // handler left of it.
  if (in.body != UnreadBody::none) close = true;
  if (in.options_body_over_limit) close = true;
  // A 1.0 reply of unknown length ends where the connection does.
  if (!end_known && !in.http11) close = true;

  ConnectionFate out;
  if (in.body == UnreadBody::given_up) {
    // Said in every version: the client must not send another request.
    out.line = ConnectionLine::close;
  } else if (close && !value_holds_token(handler_connection, "close")) {
    // A 1.0 close needs no word, and a keep-alive would be wrong.
    out.line = in.http11 ? ConnectionLine::close : ConnectionLine::none;
  } else if (keep_alive_line) {
    out.line = ConnectionLine::keep_alive;
  }

  // The end of the reply.
  const bool abandoned = in.drop_abandoned && in.body != UnreadBody::waiting_continue;
  if (in.handler_failed) return {Fate::close, out.line};
  if (!close && !in.body_short && !in.drop_failed && !abandoned) return {Fate::keep, out.line};
  const bool body_left = in.body == UnreadBody::given_up || in.options_body_over_limit || abandoned;
  out.fate = body_left ? Fate::linger : Fate::close;
  return out;
}

}  // namespace http
