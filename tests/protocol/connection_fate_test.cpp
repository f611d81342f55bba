// Why a connection stays open, closes, or half-closes and lingers, and the
// Connection line its reply carries: one row per rule.

#include "protocol/connection_fate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::ConnectionLine;
using http::Fate;
using http::FateInput;
using http::HeadOutcome;
using http::UnreadBody;

// Request wishes as the parser records them.
http::RequestWish wish(std::string_view connection) {
  // Builds the wish for a request with at most one Connection value that is exactly "close" or
  // "keep-alive"; any other text, including "", leaves all four flags false. The first_holds_*
  // flags copy the lists_* ones because a single value is both listed and the first value, so a
  // test that needs the two to differ sets one flag by hand afterwards.
  http::RequestWish w;
  w.lists_close = connection == "close";
  w.lists_keep_alive = connection == "keep-alive";
  w.first_holds_close = w.lists_close;
  w.first_holds_keep_alive = w.lists_keep_alive;
  return w;
}

// One rule: the name SCOPED_TRACE prints on failure, the input, and the fate and Connection line
// decide_connection_fate must return for it.
struct Row {
  const char* name;
  FateInput in;
  Fate fate;
  ConnectionLine line;
};

// Every row starts from this input and changes only what its name says. A declared length is the
// baseline because without it a 1.0 keep-alive reply cannot be kept, as the "length unknown" row
// shows.
FateInput reply(bool http11, std::string_view request_connection = "") {
  FateInput in;
  in.http11 = http11;
  in.request = wish(request_connection);
  in.length_declared = true;
  return in;
}

// Takes the input by value, so the change applies to a copy and the result of reply() can be built
// and altered inline inside the array initializer.
template <class Change>
FateInput with(FateInput in, Change change) {
  change(in);
  return in;
}

TEST(ConnectionFate, EachRule) {
  const Row rows[] = {
      // What the request asked.
      {"1.1", reply(true), Fate::keep, ConnectionLine::as_set},
      {"1.1 asks to close", reply(true, "close"), Fate::close, ConnectionLine::close},
      {"1.1 keep-alive is no word to 1.1", reply(true, "keep-alive"), Fate::keep,
       ConnectionLine::as_set},
      {"1.1 chunked", with(reply(true), [](auto& i) { i.length_declared = false; }), Fate::keep,
       ConnectionLine::as_set},
      {"1.0", reply(false), Fate::close, ConnectionLine::none},
      {"1.0 keep-alive", reply(false, "keep-alive"), Fate::keep, ConnectionLine::keep_alive},
      {"1.0 keep-alive, length unknown",
       with(reply(false, "keep-alive"), [](auto& i) { i.length_declared = false; }), Fate::close,
       ConnectionLine::none},
      {"1.0 keep-alive, HEAD without length",
       with(reply(false, "keep-alive"),
            [](auto& i) {
              // HEAD needs no length to stay open, so a 1.0 keep-alive reply keeps the connection
              // where the same reply to GET would close it.
              i.length_declared = false;
              i.method_head = true;
            }),
       Fate::keep, ConnectionLine::keep_alive},
      {"1.0 keep-alive, 304",
       with(reply(false, "keep-alive"),
            [](auto& i) {
              // A status that carries no body, such as 304, is treated like HEAD: no declared
              // length is needed to keep a 1.0 connection.
              i.length_declared = false;
              i.status_allows_body = false;
            }),
       Fate::keep, ConnectionLine::keep_alive},
      {"1.0 keep-alive, the handler's own Connection",
       with(reply(false, "keep-alive"), [](auto& i) { i.handler_connection = "x-private"; }),
       Fate::keep, ConnectionLine::as_set},
      {"1.0 keep-alive with a Transfer-Encoding",
       with(reply(false, "keep-alive"), [](auto& i) { i.request.transfer_coding_on_10 = true; }),
       Fate::close, ConnectionLine::none},
      {"1.1 with both framings", with(reply(true), [](auto& i) { i.request.both_framings = true; }),
       Fate::close, ConnectionLine::close},
      {"the HTTP/2 preface, answered 400 with close",
       with(reply(true),
            [](auto& i) {
              // The preface row keeps the handler's own close line (as_set) rather than adding
              // one, unlike "1.1 with both framings", where the server writes close itself.
              i.request.preface = true;
              i.handler_connection = "close";
            }),
       Fate::close, ConnectionLine::as_set},
      // What the handler asked (an unmet Expect and the target "*" ask so).
      {"handler: close", with(reply(true), [](auto& i) { i.handler_connection = "close"; }),
       Fate::close, ConnectionLine::as_set},
      {"handler: close among others is no request to close",
       with(reply(true), [](auto& i) { i.handler_connection = "x, close"; }), Fate::keep,
       ConnectionLine::as_set},
      {"request and handler both close",
       with(reply(true, "close"), [](auto& i) { i.handler_connection = "x, close"; }), Fate::close,
       ConnectionLine::as_set},
      // The request body the handler left.
      {"waiting for 100 Continue",
       with(reply(true), [](auto& i) { i.body = UnreadBody::waiting_continue; }), Fate::close,
       ConnectionLine::close},
      {"closed early", with(reply(true), [](auto& i) { i.body = UnreadBody::closed_early; }),
       Fate::close, ConnectionLine::close},
      {"discarding failed, 1.0 keep-alive",
       with(reply(false, "keep-alive"), [](auto& i) { i.body = UnreadBody::failed; }), Fate::close,
       ConnectionLine::none},
      {"given up", with(reply(true), [](auto& i) { i.body = UnreadBody::given_up; }), Fate::linger,
       ConnectionLine::close},
      {"given up, said to 1.0 too",
       with(reply(false, "keep-alive"), [](auto& i) { i.body = UnreadBody::given_up; }),
       Fate::linger, ConnectionLine::close},
      {"given up, the handler's close withheld for the added one",
       with(reply(true),
            [](auto& i) {
              // When the body was given up, the server writes its own close line, so the handler's
              // identical value is withheld rather than sent twice.
              i.body = UnreadBody::given_up;
              i.handler_connection = "close";
            }),
       Fate::linger, ConnectionLine::close},
      {"OPTIONS * over its body limit",
       with(reply(true),
            [](auto& i) {
              // An oversized OPTIONS body also lingers but keeps the handler's line as set,
              // whereas the given-up body case replaces it.
              i.options_body_over_limit = true;
              i.handler_connection = "close";
            }),
       Fate::linger, ConnectionLine::as_set},
      // The end of the reply.
      {"body short of its length", with(reply(true), [](auto& i) { i.body_short = true; }),
       Fate::close, ConnectionLine::as_set},
      {"handler failed", with(reply(true), [](auto& i) { i.handler_failed = true; }), Fate::close,
       ConnectionLine::as_set},
      {"handler failed after giving up: at once",
       with(reply(true),
            [](auto& i) {
              // A handler failure after giving up on the body closes at once: close wins over
              // linger while the close line stays.
              i.body = UnreadBody::given_up;
              i.handler_failed = true;
            }),
       Fate::close, ConnectionLine::close},
      {"discarding after the reply failed",
       with(reply(true), [](auto& i) { i.drop_failed = true; }), Fate::close,
       ConnectionLine::as_set},
      {"discarding after the reply abandoned",
       with(reply(true), [](auto& i) { i.drop_abandoned = true; }), Fate::linger,
       ConnectionLine::as_set},
      {"abandoned while waiting for 100 Continue: no linger",
       with(reply(true),
            [](auto& i) {
              // A drop that is abandoned normally lingers, but not while a 100 Continue is still
              // awaited, since the client has not started sending the body.
              i.body = UnreadBody::waiting_continue;
              i.drop_abandoned = true;
            }),
       Fate::close, ConnectionLine::close},
      // No handler's reply.
      {"head too large", with(reply(true), [](auto& i) { i.head = HeadOutcome::too_large; }),
       Fate::linger, ConnectionLine::none},
      {"head rejected", with(reply(true), [](auto& i) { i.head = HeadOutcome::rejected; }),
       Fate::close, ConnectionLine::none},
      {"no request", with(reply(true), [](auto& i) { i.head = HeadOutcome::no_request; }),
       Fate::close, ConnectionLine::none},
  };
  // SCOPED_TRACE labels each EXPECT failure with the row name, so a failing rule can be found in a
  // table this long.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const http::ConnectionFate got = decide_connection_fate(r.in);
    EXPECT_EQ(got.fate, r.fate);
    EXPECT_EQ(got.line, r.line);
    // The line goes out with the head, before the end of the reply is known.
    FateInput at_head = r.in;
    // Clears the four flags that only become known once the reply has ended, which models the
    // moment the head is written. The line must come out the same, so it may depend only on facts
    // known before the body. For example, "handler failed" gives close as its fate, but its line
    // stays as_set in both runs.
    at_head.body_short = at_head.handler_failed = at_head.drop_failed = at_head.drop_abandoned =
        false;
    EXPECT_EQ(decide_connection_fate(at_head).line, r.line);
  }
}

// What the request's own words amount to.
TEST(ConnectionFate, WhatTheRequestAsks) {
  // Checks asks_close and asks_keep_alive alone: whether a version plus a wish asks to close or to
  // keep alive, before any handler or body state matters.
  struct Case {
    const char* name;
    bool http11;
    http::RequestWish w;
    bool close;
    bool keep_alive;
  };
  // Keep-alive is listed while close appears only as a token of the first value. On 1.0 this
  // counts as asking both to close and to keep alive, so the two answers are not exclusive.
  http::RequestWish listed_keep_alive_first_close = wish("keep-alive");
  listed_keep_alive_first_close.first_holds_close = true;
  // Close is listed but not in the first value. Listing alone is enough for 1.1 to ask to close.
  http::RequestWish listed_close_not_first = wish("");
  listed_close_not_first.lists_close = true;
  const Case cases[] = {
      {"1.1", true, wish(""), false, false},
      {"1.1 close", true, wish("close"), true, false},
      {"1.1 close listed after another value", true, listed_close_not_first, true, false},
      {"1.0", false, wish(""), true, false},
      {"1.0 keep-alive", false, wish("keep-alive"), false, true},
      {"1.0 keep-alive, then close in the first value", false, listed_keep_alive_first_close, true,
       true},
      {"1.1 keep-alive", true, wish("keep-alive"), false, false},
  };
  // Each wish is asked both questions under its version. keep_alive is true only for 1.0 rows,
  // because 1.1 keeps by default and asks_keep_alive returns false for it, as the "1.1 keep-alive"
  // row shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::asks_close(c.w, c.http11), c.close);
    EXPECT_EQ(http::asks_keep_alive(c.w, c.http11), c.keep_alive);
  }
}

}  // namespace
