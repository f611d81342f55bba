/*
 * Tests RouteTable and send_redirect by building requests by hand, routing them and reading what a
 * RecordingWriter captured. make_request fills the request fields as the parser would, and keep
 * owns the strings those fields view. The fixture registers one "/scripts/" handler that records
 * its call and writes status 299, so any other status came from the router. The big table runs
 * each target under several Host values and checks whether the handler ran or the router answered
 * with a 404, a 301 or a 400.
 */
#include "serving/router.h"

#include <gtest/gtest.h>

#include <deque>

#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/request.h"
#include "support/recording_writer.h"
#include "support/wire_headers.h"

namespace {

using test_support::RecordingWriter;

// Decodes well-formed escapes the way the request parser does.
std::string decode(std::string_view s) {
  // The decoded view may point into storage, so it is copied out before storage goes away.
  std::string storage;
  return std::string(common::percent_decode(s, storage));
}

// Keeps the text a hand-made request views for the rest of the test run.
std::string_view keep(std::string text) {
  // A deque keeps existing elements in place on push_back, so views into earlier strings,
  // including short ones held inside the string object, stay valid. It is never cleared.
  static std::deque<std::string> kept;  // never moves what it holds
  kept.push_back(std::move(text));
  return kept.back();
}

// Fills the request fields from a target as the parser would for the
// asterisk, authority, absolute and origin forms.
http::Request make_request(std::string method, std::string target_text, int minor,
                           std::string host_header) {
  http::Request req;
  const std::string_view target = keep(std::move(target_text));
  req.method = keep(std::move(method));
  req.target = target;
  req.proto_major = 1;
  req.proto_minor = minor;
  req.proto = keep("HTTP/1." + std::to_string(minor));
  // Asterisk form: path and raw_path are both "*", and no decoding happens.
  if (target == "*") {
    req.raw_path = req.path = "*";
  } else if (req.method == "CONNECT" && target.front() != '/') {
    std::size_t slash = target.find('/');
    req.url_host = target.substr(0, slash);
    if (slash != std::string::npos) req.raw_path = target.substr(slash);
  } else {
    std::string_view rest = target;
    if (std::size_t colon = target.find(':'); target.front() != '/' && colon != std::string::npos) {
      req.scheme = target.substr(0, colon);
      rest.remove_prefix(colon + 1);
    }
    std::size_t q = rest.find('?');
    // The query is everything after the first '?', without the '?'. So "/scripts?" gives an empty
    // raw_query.
    if (q != std::string_view::npos) req.raw_query = rest.substr(q + 1);
    std::string_view path_part = rest.substr(0, q);
    if (!req.scheme.empty() && path_part.starts_with("//")) {
      std::size_t end = path_part.find('/', 2);
      req.url_host = path_part.substr(2, end == std::string_view::npos ? end : end - 2);
      path_part = end == std::string_view::npos ? "" : path_part.substr(end);
    }
    req.raw_path = path_part;
  }
  // path is raw_path with escapes decoded, so "/scripts/a%2Fb.js" reaches the handler as
  // "/scripts/a/b.js".
  if (req.raw_path != "*") req.path = keep(decode(req.raw_path));
  // A host from an absolute target takes the place of the Host header.
  req.host = req.url_host.empty() ? keep(std::move(host_header)) : req.url_host;
  return req;
}

// The body a GET redirect is expected to carry, with href already escaped by the caller.
std::string anchor(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

// Filled by the fixture's handler: how often it ran, the path it saw and which request object it
// was given.
struct Seen {
  int runs = 0;
  std::string path;
  const http::Request* request = nullptr;
};

class RouterTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp ends the test if the route cannot be registered.
  void SetUp() override {
    ASSERT_TRUE(routes_.register_route(
        "/scripts/", [this](http::ResponseWriter& w, http::Request& r, http::LoopContext&) {
          ++seen_.runs;
          seen_.path = r.path;
          seen_.request = &r;
          w.write_status(299);  // a mark the router would never write itself
        }));
  }
  http::RouteTable routes_;
  Seen seen_;
};

// kAsterisk is the router's own 400 answer to a "*" target.
enum class Outcome { kHandler, kNotFound, kRedirect, kAsterisk };

// An empty expect means the outcome has no path or Location to compare.
TEST_F(RouterTest, RequestTargetsAndWhatTheyGet) {
  struct Case {
    std::string method;
    std::string target;
    Outcome outcome;
    // kHandler: the decoded path the handler sees; kRedirect: Location.
    std::string expect;
    // kRedirect, GET only: the href in the body, when it differs from Location.
    std::string href = "";
    int minor = 1;
  };
  const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters, UTF-8
  const Case cases[] = {
      {"GET", "/", Outcome::kNotFound, ""},
      {"GET", "/scripts", Outcome::kRedirect, "/scripts/"},
      {"GET", "/scripts?x=1", Outcome::kRedirect, "/scripts/?x=1"},
      {"GET", "/scripts?", Outcome::kRedirect, "/scripts/"},
      {"GET", "/scripts/", Outcome::kHandler, "/scripts/"},
      {"GET", "/scripts/a.js", Outcome::kHandler, "/scripts/a.js"},
      {"GET", "/scripts/a.js?x=1", Outcome::kHandler, "/scripts/a.js"},
      {"GET", "/scripts/a.js/", Outcome::kHandler, "/scripts/a.js/"},
      {"GET", "/Scripts/a.js", Outcome::kNotFound, ""},
      {"GET", "/scripts/../x", Outcome::kRedirect, "/x"},
      {"GET", "/x", Outcome::kNotFound, ""},
      {"GET", "/scripts/..", Outcome::kRedirect, "/"},
      {"GET", "/scripts/.", Outcome::kRedirect, "/scripts/"},
      {"GET", "/scripts/./a.js", Outcome::kRedirect, "/scripts/a.js"},
      {"GET", "/scripts//a.js", Outcome::kRedirect, "/scripts/a.js"},
      {"GET", "/scripts//a.js?x=1", Outcome::kRedirect, "/scripts/a.js?x=1"},
      {"GET", "//scripts/a.js", Outcome::kRedirect, "/scripts/a.js"},
      {"GET", "/scripts/a%2Fb.js", Outcome::kHandler, "/scripts/a/b.js"},
      {"GET", "/scripts//a%2Fb.js", Outcome::kRedirect, "/scripts/a%2Fb.js"},
      {"GET", "/scripts/%2E%2E/x", Outcome::kHandler, "/scripts/../x"},
      {"GET", "/%73cripts/a.js", Outcome::kHandler, "/scripts/a.js"},
      {"GET", "/%73cripts", Outcome::kRedirect, "/scripts/"},
      {"GET", "/%73cripts?q=%41", Outcome::kRedirect, "/scripts/?q=%41"},
      {"GET", "/scripts%2Fa.js", Outcome::kNotFound, ""},
      {"GET", "*", Outcome::kAsterisk, ""},
      {"GET", "*", Outcome::kAsterisk, "", "", 0},
      {"DELETE", "*", Outcome::kAsterisk, ""},
      {"HEAD", "/scripts", Outcome::kRedirect, "/scripts/"},
      {"POST", "/scripts", Outcome::kRedirect, "/scripts/"},
      {"POST", "/scripts/a.js", Outcome::kHandler, "/scripts/a.js"},
      {"OPTIONS", "/scripts/a.js", Outcome::kHandler, "/scripts/a.js"},
      {"get", "/", Outcome::kNotFound, ""},
      {"CONNECT", "/scripts//a.js", Outcome::kHandler, "/scripts//a.js"},
      {"CONNECT", "/scripts/../x", Outcome::kHandler, "/scripts/../x"},
      {"CONNECT", "/scripts", Outcome::kRedirect, "/scripts/"},
      {"CONNECT", "example.com:443", Outcome::kNotFound, ""},
      // Bytes outside the reusable set: the decoded path is encoded anew.
      {"GET", "/scripts/" + zh + ".js", Outcome::kHandler, "/scripts/" + zh + ".js"},
      {"GET", "/scripts//" + zh + ".js", Outcome::kRedirect, "/scripts/%E4%B8%AD%E6%96%87.js"},
      {"GET", "/scripts/<a>.js", Outcome::kHandler, "/scripts/<a>.js"},
      // Escapes already in the target go out exactly as written, never twice.
      {"GET", "/scripts//%E4%B8%AD.js", Outcome::kRedirect, "/scripts/%E4%B8%AD.js"},
      {"GET", "/scripts//%e4%b8%ad.js", Outcome::kRedirect, "/scripts/%e4%b8%ad.js"},
      // Non-ASCII query bytes: lower-case escapes in Location, raw in the href.
      {"GET", "/scripts?q=" + zh, Outcome::kRedirect, "/scripts/?q=%e4%b8%ad%e6%96%87",
       "/scripts/?q=" + zh},
      {"GET", "/scripts?a=1&b=2", Outcome::kRedirect, "/scripts/?a=1&b=2", "/scripts/?a=1&amp;b=2"},
      {"GET", "/scripts?<'\">", Outcome::kRedirect, "/scripts/?<'\">",
       "/scripts/?&lt;&#39;&#34;&gt;"},
      // Absolute form: the path after the authority counts; an empty one is "/".
      {"GET", "http://example.com", Outcome::kRedirect, "/"},
      {"GET", "http://example.com?x=1", Outcome::kRedirect, "/?x=1"},
      {"GET", "http://example.com:8080/scripts", Outcome::kRedirect, "/scripts/"},
      {"GET", "http://example.com/scripts/a.js", Outcome::kHandler, "/scripts/a.js"},
      {"GET", "http://example.com//scripts/a.js", Outcome::kRedirect, "/scripts/a.js"},
  };
  // The outcome must not change with the Host value. The values include an empty one, ports, an
  // IPv6 literal, and "scripts", which equals the route's first segment.
  const char* hosts[] = {"", "example.com", "example.com:8080", "[::1]:18123", "scripts"};

  for (const Case& c : cases) {
    for (const char* host : hosts) {
      SCOPED_TRACE(c.method + " " + c.target + " HTTP/1." + std::to_string(c.minor) +
                   " Host: " + host);
      // Reset so a count from the previous case cannot leak into this one.
      seen_ = Seen{};
      http::Request req = make_request(c.method, c.target, c.minor, host);
      // A second request built from the same inputs gives a baseline to show routing left req.path
      // alone.
      const http::Request before = make_request(c.method, c.target, c.minor, host);
      RecordingWriter w;
      http::LoopContext ctx;
      routes_.route_request(w, req, ctx);

      EXPECT_EQ(seen_.runs, c.outcome == Outcome::kHandler ? 1 : 0);
      EXPECT_EQ(req.path, before.path);  // routing changes nothing in the request
      switch (c.outcome) {
        case Outcome::kHandler:
          EXPECT_EQ(seen_.request, &req);
          EXPECT_EQ(seen_.path, c.expect);
          EXPECT_EQ(w.status, 299);
          // The handler wrote only a status, so no headers reached the writer.
          EXPECT_TRUE(w.sent_header.empty());
          EXPECT_EQ(w.body, "");
          break;
        case Outcome::kNotFound:
          EXPECT_EQ(w.status, 404);
          EXPECT_EQ(w.body, "404 page not found\n");
          EXPECT_EQ(w.sent_header.get("Content-Type"), "text/plain; charset=utf-8");
          break;
        case Outcome::kRedirect: {
          EXPECT_EQ(w.status, 301);
          EXPECT_EQ(w.sent_header.get("Location"), c.expect);
          const bool get = c.method == "GET";
          const bool typed = get || c.method == "HEAD";
          // Only GET and HEAD redirects carry a Content-Type, and only GET gets the anchor body.
          // The href is the Location unless a case gives its HTML-escaped or raw-byte form.
          EXPECT_EQ(w.sent_header.get("Content-Type"), typed ? "text/html; charset=utf-8" : "");
          EXPECT_EQ(w.sent_header.has("Content-Type"), typed);
          EXPECT_EQ(w.body, get ? anchor(c.href.empty() ? c.expect : c.href) : "");
          break;
        }
        case Outcome::kAsterisk:
          EXPECT_EQ(w.status, 400);
          EXPECT_EQ(w.body, "");
          // For "*", an HTTP/1.1 request gets Connection: close as its only header, and HTTP/1.0
          // gets none.
          if (c.minor >= 1) {
            EXPECT_EQ(w.sent_header.get("Connection"), "close");
            EXPECT_EQ(test_support::header_name_count(w.sent_header), 1u);
          } else {
            EXPECT_TRUE(w.sent_header.empty());
          }
          break;
      }
    }
  }
}

// The 44 bytes are 9 for `<a href="`, 9 for "/scripts/" and 26 for the rest. body_writes shows the
// body went out in a single write.
TEST_F(RouterTest, RedirectForScriptsIsTheFortyFourByteAnchor) {
  http::Request req = make_request("GET", "/scripts", 1, "localhost:18123");
  RecordingWriter w;
  http::LoopContext ctx;
  routes_.route_request(w, req, ctx);
  EXPECT_EQ(w.body, "<a href=\"/scripts/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(w.body.size(), 44u);
  EXPECT_EQ(w.body_writes, 1);
}

// The part before '?' is cleaned and the query is left as is. For example, "/a//b/../c/?x=/../"
// becomes "/a/c/?x=/../". Bytes from 0x80 up are escaped in lower-case hex in Location only, the
// status is passed through (308 here), and a bare trailing '?' is kept.
TEST(SendRedirect, CleansThePathPartAndEscapesHighBytesInLocationOnly) {
  struct Case {
    std::string method;
    std::string location;
    int status;
    std::string header;  // Location as sent
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/a//b/../c/?x=/../", 301, "/a/c/?x=/../", anchor("/a/c/?x=/../")},
      {"GET", "/a/./b?", 308, "/a/b?", anchor("/a/b?")},
      {"GET", "/\xC3\xA9?\xFF", 301, "/%c3%a9?%ff", anchor("/\xC3\xA9?\xFF")},
      {"HEAD", "/a/../", 301, "/", ""},
      {"PUT", "/x?a&b", 301, "/x?a&b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    http::Request req = make_request(c.method, "/from", 1, "h");
    RecordingWriter w;
    http::send_redirect(w, req, c.location, c.status);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent_header.get("Location"), c.header);
    EXPECT_EQ(w.sent_header.has("Content-Type"), c.method != "PUT");
    EXPECT_EQ(w.body, c.body);
  }
}

// Patterns are decoded before storing, so "/a%62c/" is the route "/abc/". Relative, empty and
// badly escaped patterns are refused, as is an empty handler.
TEST(RegisterRoute, PatternsAreDecodedLiteralSegmentsWithAnOptionalRest) {
  http::RouteTable routes;
  std::string ran;
  // Each handler copies its name and shares ran by reference, so the test can see which one
  // answered.
  auto mark = [&ran](std::string name) {
    return [&ran, name](http::ResponseWriter& w, http::Request&, http::LoopContext&) {
      ran = name;
      w.write_status(299);
    };
  };
  ASSERT_TRUE(routes.register_route("/", mark("root")));
  ASSERT_TRUE(routes.register_route("/a%62c/", mark("abc")));
  ASSERT_TRUE(routes.register_route("/abc/x/", mark("abc-x")));
  ASSERT_TRUE(routes.register_route("/exact", mark("exact")));
  EXPECT_FALSE(routes.register_route("relative/", mark("bad")));
  EXPECT_FALSE(routes.register_route("", mark("bad")));
  EXPECT_FALSE(routes.register_route("/bad%zz/", mark("bad")));
  EXPECT_FALSE(routes.register_route("/empty/", http::Handler{}));

  struct Case {
    const char* target;
    const char* ran;  // "" when the router answered itself
    int status;
  };
  // A pattern ending in '/' takes the whole subtree, so "/nothing/here" falls to "/". "/exact"
  // matches only itself, so "/exact/" also goes to "/". "/abc" and "/abc/x" are redirected because
  // a pattern with a trailing slash exists for each.
  const Case cases[] = {
      {"/", "root", 299},          {"/nothing/here", "root", 299}, {"/abc/", "abc", 299},
      {"/%61bc/file", "abc", 299}, {"/abc/x/", "abc-x", 299},  // more literal segments win
      {"/abc/x", "", 301},  // "/abc/x/" matches exactly, so a slash is added
      {"/abc", "", 301},           {"/exact", "exact", 299},       {"/exact/", "root", 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ran.clear();
    http::Request req = make_request("GET", c.target, 1, "h");
    RecordingWriter w;
    http::LoopContext ctx;
    routes.route_request(w, req, ctx);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(w.status, c.status);
  }
}

// Once frozen the table refuses new routes and routes as before.
TEST(RegisterRoute, AFrozenTableTakesNoMoreRoutes) {
  http::RouteTable routes;
  auto status = [](int code) {
    return [code](http::ResponseWriter& w, http::Request&, http::LoopContext&) {
      w.write_status(code);
    };
  };
  ASSERT_TRUE(routes.register_route("/a/", status(298)));
  // After freeze the table refuses new routes but keeps the existing ones.
  routes.freeze();
  EXPECT_FALSE(routes.register_route("/b/", status(299)));
  // "/b/x" gets 404 because "/b/" was refused, and no "/" route exists to catch it.
  for (const auto& [target, want] : {std::pair{"/a/x", 298}, std::pair{"/b/x", 404}}) {
    http::Request req = make_request("GET", target, 1, "h");
    RecordingWriter w;
    http::LoopContext ctx;
    routes.route_request(w, req, ctx);
    EXPECT_EQ(w.status, want) << target;
  }
}

}  // namespace
