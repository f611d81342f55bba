// The whole request path over real loopback sockets: connection handling, the
// route table, the script handler and the file response together, serving a
// script folder in a private working directory. Links, /proc and names only
// POSIX allows are in posix/serving_posix_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "io/serving_fixture.h"
#include "protocol/request.h"
#include "script/script_handler.h"
#include "serving/router.h"

namespace {

using namespace serving_test;

// Each case is sent once for every Host value below, each time on a fresh connection, so a close
// after one case cannot spill into the next. The reply's status, Location and body must match the
// case. Redirects carry an HTML type only for GET and HEAD.
TEST_F(ServingTest, RouteTableOutcomesOverTheWire) {
  const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters, UTF-8
  // a.js is the plain target; the rows with a query, a trailing slash or a leading "%73" must all
  // reach this same file.
  put("scripts/a.js", "alert('a');\n");
  // b.js is what "/scripts/a%2Fb.js" must reach: the decoded name "a/b.js" is cut to what follows
  // its last slash.
  put("scripts/b.js", "alert('b');\n");
  // An extensionless "x" inside the folder lets "/scripts/%2E%2E/x" show two things: escaped dots
  // are not folded as a ".." segment by the route, and the handler still serves from inside the
  // folder.
  put("scripts/x", "x in the folder\n");
  put("scripts/" + zh + ".js", "zh();\n");

  // One row of the route table; minor selects HTTP/1.0 or HTTP/1.1 in the request line and
  // defaults to 1.
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;  // "" when the reply must carry none
    std::string body;
    int minor = 1;
  };
  const std::string a = "alert('a');\n";
  // Redirect rows cover plain-text dot segments, doubled slashes and a bare "/scripts". They are
  // answered with a 301 to the normalised path, and any non-empty query is carried along. Each
  // case's href is HTML-escaped, so "&" becomes "&amp;". Percent escapes in the path are decoded
  // before routing.
  const Case cases[] = {
      {"GET", "/", 404, "", kNotFound},
      {"GET", "/scripts", 301, "/scripts/", "<a href=\"/scripts/\">Moved Permanently</a>.\n\n"},
      {"GET", "/scripts?x=1", 301, "/scripts/?x=1", anchor("/scripts/?x=1")},
      {"GET", "/scripts?", 301, "/scripts/", anchor("/scripts/")},
      {"GET", "/scripts/", 404, "", kNoScript},  // the handler looks for scripts/scripts
      {"GET", "/scripts/a.js", 200, "", a},
      {"GET", "/scripts/a.js?x=1", 200, "", a},
      {"GET", "/scripts/a.js/", 200, "", a},
      {"GET", "/Scripts/a.js", 404, "", kNotFound},
      {"GET", "/scripts/../x", 301, "/x", anchor("/x")},
      {"GET", "/x", 404, "", kNotFound},
      {"GET", "/scripts/..", 301, "/", anchor("/")},
      {"GET", "/scripts/.", 301, "/scripts/", anchor("/scripts/")},
      {"GET", "/scripts/./a.js", 301, "/scripts/a.js", anchor("/scripts/a.js")},
      {"GET", "/scripts//a.js", 301, "/scripts/a.js", anchor("/scripts/a.js")},
      {"GET", "/scripts//a.js?x=1", 301, "/scripts/a.js?x=1", anchor("/scripts/a.js?x=1")},
      {"GET", "//scripts/a.js", 301, "/scripts/a.js", anchor("/scripts/a.js")},
      {"GET", "/scripts/a%2Fb.js", 200, "", "alert('b');\n"},
      {"GET", "/scripts//a%2Fb.js", 301, "/scripts/a%2Fb.js", anchor("/scripts/a%2Fb.js")},
      {"GET", "/scripts/%2E%2E/x", 200, "", "x in the folder\n"},
      {"GET", "/%73cripts/a.js", 200, "", a},
      {"GET", "/%73cripts", 301, "/scripts/", anchor("/scripts/")},
      {"GET", "/scripts%2Fa.js", 404, "", kNotFound},
      {"GET", "*", 400, "", ""},
      {"GET", "*", 400, "", "", 0},
      {"HEAD", "/scripts", 301, "/scripts/", ""},
      {"POST", "/scripts", 301, "/scripts/", ""},
      {"POST", "/scripts/a.js", 405, "", kBadMethod},
      {"CONNECT", "/scripts//a.js", 405, "", kBadMethod},
      {"CONNECT", "/scripts", 301, "/scripts/", ""},
      // Raw bytes outside the reusable set: re-encoded with upper-case escapes.
      {"GET", "/scripts/" + zh + ".js", 200, "", "zh();\n"},
      {"GET", "/scripts//" + zh + ".js", 301, "/scripts/%E4%B8%AD%E6%96%87.js",
       anchor("/scripts/%E4%B8%AD%E6%96%87.js")},
      // Escapes already in the target are written once, never twice.
      {"GET", "/scripts//%E4%B8%AD%E6%96%87.js", 301, "/scripts/%E4%B8%AD%E6%96%87.js",
       anchor("/scripts/%E4%B8%AD%E6%96%87.js")},
      // Raw query bytes: lower-case escapes in Location, the raw bytes in the href.
      {"GET", "/scripts?q=" + zh, 301, "/scripts/?q=%e4%b8%ad%e6%96%87",
       anchor("/scripts/?q=" + zh)},
      {"GET", "/scripts?a=1&b=2", 301, "/scripts/?a=1&b=2", anchor("/scripts/?a=1&amp;b=2")},
      {"GET", "http://example.com", 301, "/", anchor("/")},
      {"GET", "http://example.com/scripts/a.js", 200, "", a},
  };
  // The route names no host, so none of these may change an outcome.
  const char* hosts[] = {"localhost:18123", "example.com", "[::1]:8080", "scripts", ""};

  // With five hosts, every case runs five times.
  for (const Case& c : cases) {
    for (const char* host : hosts) {
      SCOPED_TRACE(c.method + " " + c.target + " HTTP/1." + std::to_string(c.minor) +
                   " Host: " + host);
      Client client(port());
      client.send(request(c.method, c.target, {}, c.minor, host));
      // The flag marks a HEAD reply, so the reader does not wait for the body its Content-Length
      // announces.
      const auto r = client.read_reply(c.method == "HEAD");
      if (!r) {
        ADD_FAILURE() << "no reply";
        continue;
      }
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header("Location").value_or(""), c.location);
      EXPECT_EQ(r->body, c.body);
      // POST and CONNECT redirects carry no Content-Type; with their empty bodies this is checked
      // only on 301 rows.
      if (c.status == 301) {
        const bool typed = c.method == "GET" || c.method == "HEAD";
        EXPECT_EQ(r->header("Content-Type"),
                  typed ? std::optional<std::string>(kHtml) : std::nullopt);
      }
      // The asterisk target gets a 400 and the server closes the connection. Only HTTP/1.1 says so
      // in a Connection header; HTTP/1.0 closes by default.
      if (c.target == "*") {
        EXPECT_EQ(r->header("Connection"),
                  c.minor >= 1 ? std::optional<std::string>("close") : std::nullopt);
        EXPECT_TRUE(client.closed_by_peer());
      } else {
        // Every other outcome, including 404, 405 and the redirects, must leave the connection
        // able to serve the probe.
        expect_usable(client);
      }
    }
  }
}

// The HTTP/2 connection preface is read as a request line with an unknown version. The reply is
// still HTTP/1.1, with no type and an empty body. Comparing raw bytes also pins the header order.
TEST_F(ServingTest, Http2PrefaceGetsAnHttp11BadRequestAndIsClosed) {
  Client client(port());
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const auto r = client.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: " + date_of(*r) +
                        "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(client.closed_by_peer());
}

// Each case's reply is compared byte for byte, so header order, the nosniff header and the stated
// lengths are all pinned. Both 404 bodies are checked, the route's and the handler's, which differ
// in length (19 vs 16).
TEST_F(ServingTest, ErrorRepliesAreExactOnTheWire) {
  put("scripts/a.js", "alert('a');\n");

  struct Case {
    std::string method;
    std::string target;
    std::string status_line;
    std::string message;         // the body, line feed included
    std::string content_length;  // the stated size of that body
  };
  const Case cases[] = {
      {"GET", "/", "HTTP/1.1 404 Not Found", kNotFound, "19"},
      {"POST", "/scripts/a.js", "HTTP/1.1 405 Method Not Allowed", kBadMethod, "19"},
      // HEAD gets the headers of the body it is not sent.
      {"HEAD", "/scripts/a.js", "HTTP/1.1 405 Method Not Allowed", kBadMethod, "19"},
      {"get", "/scripts/a.js", "HTTP/1.1 405 Method Not Allowed", kBadMethod, "19"},
      // The method is judged before the file is looked for.
      {"POST", "/scripts/missing.js", "HTTP/1.1 405 Method Not Allowed", kBadMethod, "19"},
      {"GET", "/scripts/missing.js", "HTTP/1.1 404 Not Found", kNoScript, "16"},
      // Never the file named before the NUL, and never 404.
      {"GET", "/scripts/a.js%00", "HTTP/1.1 500 Internal Server Error", kCannotOpen, "19"},
      {"GET", "/scripts/missing.js%00", "HTTP/1.1 500 Internal Server Error", kCannotOpen, "19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // HEAD changes only the body: the status line and Content-Length stay those of the full error.
    const bool head = c.method == "HEAD";
    Client client(port());
    client.send(request(c.method, c.target));
    const auto r = client.read_reply(head);
    if (!r) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(r->raw,
              error_reply_bytes(*r, c.status_line, c.content_length, head ? "" : c.message));
    expect_usable(client);
  }
}

// A continuation line is joined to the value before it with one space; only
// the two pieces are trimmed, so a value folded onto an empty first line
// starts with that space.
TEST_F(ServingTest, FoldedFieldLinesKeepTheJoiningSpace) {
  // A hundred-byte script whose mtime truncates to L, so the folded If-Modified-Since rows can
  // test a date match.
  std::string content(100, 'r');
  put("scripts/hundred", content, kFractional);
  // The shared tail of both rejections: a plain-text type and Connection: close before the blank
  // line.
  const std::string h = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // Every folded request below targets the same script, so only the folded fields change the
  // outcome.
  const std::string get = "GET /scripts/hundred HTTP/1.1\r\n";

  // Rejections of the head: exact raw replies, then the connection closes.
  const std::pair<std::string, std::string> raw_cases[] = {
      {get + "Host:\r\n x\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header" + h +
                                        "400 Bad Request: malformed Host header"},
      {get + "Host: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + h + "Unsupported transfer encoding"},
  };
  // The first case folds Host onto an empty line, so its value starts with the joining space and
  // is refused as malformed. The second turns Transfer-Encoding into " chunked", which is not
  // accepted either.
  for (const auto& [sent, reply] : raw_cases) {
    SCOPED_TRACE(sent);
    Client client(port());
    client.send(sent);
    // read_all collects bytes until the peer closes, so equality also proves that the connection
    // was closed right after the reply.
    EXPECT_EQ(client.read_all(), reply);
  }

  struct Case {
    std::string fields;
    int status;
    std::string body;
  };
  // The first two cases show the leading space spoils the value: the range fails to parse (416)
  // and the date is ignored (200). In the third, substr(0, 16) gives "Wed, 15 Nov 2023" and
  // substr(17) gives "08:00:00 GMT". One space rejoins them into kAfterL, which is later than the
  // script's time, so the reply is 304.
  const Case cases[] = {
      {"Range:\r\n bytes=0-4\r\n", 416, "invalid range\n"},
      {"If-Modified-Since:\r\n " + kAfterL + "\r\n", 200, content},
      // Folded onto a non-empty first value the date still reads.
      {"If-Modified-Since: " + kAfterL.substr(0, 16) + "\r\n " + kAfterL.substr(17) + "\r\n", 304,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Client client(port());
    client.send(get + "Host: a\r\n" + c.fields + "\r\n");
    // A missing reply is already recorded as a failure by expect_reply.
    if (!expect_reply(client, c.status, c.body)) continue;
    expect_usable(client);
  }
}

// An HTTP/1.0 keep-alive request whose body is given up on: the reply's last
// header says close, and the connection is closed after it.
TEST_F(ServingTest, Http10KeepAliveWithAGivenUpBodySaysClose) {
  // The mtime matters only for the last case, whose If-Modified-Since of kAfterL yields 304.
  put("scripts/a.js", "a();\n", kFractional);
  struct Case {
    std::string head;
    std::string body;  // sent with the head
    bool head_request;
    int status;
  };
  // Each head asks HTTP/1.0 to keep the connection alive; every reply must refuse that.
  const std::string ka = " HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n";
  // Each case announces a body without sending all of it. The second sends 300000 of the 1000000
  // bytes announced; the others send none. The server answers without reading the rest, so it
  // cannot keep the connection.
  const Case cases[] = {
      {"POST /scripts/a.js" + ka + "Content-Length: 1000000\r\n\r\n", "", false, 405},
      {"POST /scripts/a.js" + ka + "Content-Length: 1000000\r\n\r\n", std::string(300000, 'b'),
       false, 405},
      {"HEAD /" + ka + "Content-Length: 262144\r\n\r\n", "", true, 404},
      {"GET /scripts/a.js" + ka + "If-Modified-Since: " + kAfterL +
           "\r\nContent-Length: 262144\r\n\r\n",
       "", false, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(port());
    client.send(c.head + c.body);
    const auto r = client.read_reply(c.head_request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    ASSERT_FALSE(r->headers.empty());
    // Connection: close must be the very last header, not just present.
    EXPECT_EQ(r->headers.back(), (std::pair<std::string, std::string>{"Connection", "close"}));
    // No trace of keep-alive may appear in the raw reply, in either header or body.
    EXPECT_EQ(r->raw.find("keep-alive"), std::string::npos) << r->raw;
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServingTest, ScriptNamesNeverLeaveTheFolder) {
  // %2F, a final "/", the query and a NUL are rows of the route and error
  // tables above; these are the names the script handler itself cuts out.
  put("scripts/b.js", "alert('b');\n");
  // The same name sits inside and outside the folder, so a name that escaped would show as
  // "outside".
  put("scripts/x.txt", "inside\n");
  put("x.txt", "outside\n");
  // A real folder lets the rows below show that directories are refused after opening, not listed.
  ASSERT_TRUE(std::filesystem::create_directory(at("scripts/sub")));
  // This file is never reached: "/scripts/sub/probe.js" must serve the folder's own probe.js,
  // since only the last path component names the script.
  put("scripts/sub/probe.js", "never served\n");

  // %5C, a backslash, splits names as a slash does. "a%5Cb.js" serves b.js, and a lone "%5C"
  // leaves an empty name and a 404. Escaped dots and "..%5C" reduce to "." or ".." and so open the
  // folder itself.
  const std::vector<Outcome> cases = {
      {"/scripts/a%5Cb.js", 200, "alert('b');\n"},
      {"/scripts/%5C", 404, kNoScript},
      {"/scripts/..%5C..%5Cx.txt", 200, "inside\n"},
      {"/scripts/sub/probe.js", 200, kProbe},
      // Folders open but are never sized, read or listed; the connection
      // must survive the refusal.
      {"/scripts/%2E", 500, kCannotSeek},
      {"/scripts/%2E%2E", 500, kCannotSeek},
      {"/scripts/..%5C", 500, kCannotSeek},
      {"/scripts/sub", 500, kCannotSeek},
  };
  // expect_outcomes also checks that only the 200 rows carry Last-Modified.
  expect_outcomes(port(), cases);
}

// Each script is put, fetched with a plain GET and checked for type, length, Accept-Ranges,
// Last-Modified and exact body. The type follows the extension case-insensitively (APP.JS is
// JavaScript). Extensionless names depend on their bytes: "notes" and "empty" are text, while
// "blob" gets its own type.
TEST_F(ServingTest, DownloadsCarryTypeLengthAndDate) {
  struct Case {
    std::string name;
    std::string content;
    timespec mtime;
    std::string type;
    std::optional<std::string> last_modified;
  };
  const Case cases[] = {
      {"app.js", "console.log(1);\n", kFractional, kJs, L},
      {"APP.JS", "console.log(2);\n", kFractional, kJs, L},
      {"notes", "plain words\n", kFractional, kText, L},
      {"blob", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10), kFractional,
       "application/x-gzip", L},
      {"empty", "", kFractional, kText, L},
      // The epoch is no usable time.
      {"epoch.js", "old();\n", kEpoch, kJs, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("scripts/" + c.name, c.content, c.mtime);
    Client client(port());
    client.send(request("GET", "/scripts/" + c.name));
    const auto r = client.read_reply();
    if (!r) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), c.type);
    // The empty script must state a length of "0" and send no body.
    EXPECT_EQ(r->header("Content-Length"), std::to_string(c.content.size()));
    EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
    // kFractional must show as L, with the .9 second dropped; the epoch must send no
    // Last-Modified.
    EXPECT_EQ(r->header("Last-Modified"), c.last_modified);
    EXPECT_EQ(r->body, c.content);
    expect_usable(client);
  }
}

TEST_F(ServingTest, ConditionsAndRangesOverTheWire) {
  std::string content;
  // The letters A..Z repeat, so any range's bytes are known at a glance: offset 95 is 'R', since
  // 95 % 26 is 17.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
  put("scripts/hundred", content, kFractional);
  put("scripts/epoch", content, kEpoch);
  put("scripts/empty", "", kFractional);

  // Expected parts of one reply; an absent optional means the header must be missing.
  struct Expect {
    int status;
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;
    std::optional<std::string> content_type;  // unused for multipart replies
    std::optional<std::string> last_modified;
    std::string body;           // for multipart replies: unused, see parts
    std::vector<Part> parts{};  // non-empty for multipart replies
  };
  const auto none = std::nullopt;
  const auto bytes = [&](std::size_t start, std::size_t length) {
    return content.substr(start, length);
  };
  const Expect whole = {200, none, "100", kText, L, content};
  const Expect not_modified = {304, none, none, none, L, ""};
  const Expect failed = {412, none, "0", none, L, ""};
  const auto one = [&](const char* range, std::size_t start, std::size_t length) {
    return Expect{206, range, std::to_string(length), kText, L, bytes(start, length)};
  };
  const Expect no_overlap = {416,   "bytes */100", "33",
                             kText, none,          "invalid range: failed to overlap\n"};
  // "invalid range\n" is 14 bytes; a malformed range carries no Content-Range and no
  // Last-Modified.
  const Expect invalid = {416, none, "14", kText, none, "invalid range\n"};
  const auto multi = [&](const char* length, std::vector<Part> parts) {
    return Expect{206, none, length, none, L, "", std::move(parts)};
  };
  // The epoch script serves ranges and whole bodies like any other, but without Last-Modified.
  Expect epoch_range = one("bytes 0-4/100", 0, 5);
  epoch_range.last_modified = none;
  Expect epoch_whole = whole;
  epoch_whole.last_modified = none;
  const Expect empty = {200, none, "0", kText, L, ""};

  struct Case {
    Headers headers;
    Expect expect;
    std::string name = "hundred";
  };
  // No tag other than "*" ever matches If-Match, and If-None-Match "*" wins even over Range. A
  // present If-None-Match sets If-Modified-Since aside. Unparseable dates are ignored. Because the
  // mtime is truncated to L, If-Modified-Since L yields 304 and If-Unmodified-Since one second
  // earlier yields 412. Unsatisfiable ranges in a list are dropped. "bytes=0-99,0-99" and
  // "bytes=,," fall back to the whole body. If-Range serves the range only on an exact date match.
  const Case cases[] = {
      {{}, whole},
      {{{"If-Match", "*"}}, whole},
      {{{"If-Match", "\"v1\""}}, failed},
      {{{"If-Match", "no tag"}}, failed},
      {{{"If-Match", "\"v1\", *"}}, whole},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBeforeL}}, whole},
      {{{"If-Unmodified-Since", L}}, whole},
      {{{"If-Unmodified-Since", kSecondBeforeL}}, failed},
      {{{"If-Unmodified-Since", "yesterday"}}, whole},
      {{{"If-None-Match", "*"}}, not_modified},
      {{{"If-None-Match", "\"v1\""}, {"If-Modified-Since", L}}, whole},
      {{{"If-None-Match", "no tag"}}, whole},
      // Only the first field line of a name counts.
      {{{"If-None-Match", "\"v1\""}, {"If-None-Match", "*"}}, whole},
      {{{"If-Modified-Since", L}}, not_modified},
      {{{"If-Modified-Since", kAfterL}}, not_modified},
      {{{"If-Modified-Since", kSecondBeforeL}}, whole},
      {{{"If-Modified-Since", "yesterday"}}, whole},
      {{{"If-Match", "\"v1\""}, {"If-None-Match", "*"}}, failed},
      {{{"If-None-Match", "*"}, {"Range", "bytes=0-4"}}, not_modified},
      {{{"Range", "bytes=0-4"}}, one("bytes 0-4/100", 0, 5)},
      {{{"Range", "bytes=95-"}}, one("bytes 95-99/100", 95, 5)},
      {{{"Range", "bytes=-5"}}, one("bytes 95-99/100", 95, 5)},
      {{{"Range", "bytes=-500"}}, one("bytes 0-99/100", 0, 100)},
      {{{"Range", "bytes=90-200"}}, one("bytes 90-99/100", 90, 10)},
      {{{"Range", "bytes= 0 - 4"}}, one("bytes 0-4/100", 0, 5)},
      {{{"Range", "bytes=100-"}}, no_overlap},
      {{{"Range", "bytes=-0"}}, no_overlap},
      {{{"Range", "bytes=100-,0-4"}}, one("bytes 0-4/100", 0, 5)},
      {{{"Range", "bytes=200-abc"}}, no_overlap},
      {{{"Range", "bytes=0-4,10-14"}},
       multi("356",
             {{"bytes 0-4/100", kText, bytes(0, 5)}, {"bytes 10-14/100", kText, bytes(10, 5)}})},
      {{{"Range", "bytes=0-99,0-99"}}, whole},
      {{{"Range", "bytes=0-49,50-99"}},
       multi("447",
             {{"bytes 0-49/100", kText, bytes(0, 50)}, {"bytes 50-99/100", kText, bytes(50, 50)}})},
      // Parts keep the request's order, overlaps included.
      {{{"Range", "bytes=50-59,0-9,5-14"}},
       multi("516", {{"bytes 50-59/100", kText, bytes(50, 10)},
                     {"bytes 0-9/100", kText, bytes(0, 10)},
                     {"bytes 5-14/100", kText, bytes(5, 10)}})},
      {{{"Range", "bytes=5-2"}}, invalid},
      {{{"Range", "items=0-4"}}, invalid},
      {{{"Range", "bytes=abc"}}, invalid},
      {{{"Range", "bytes=,,"}}, whole},
      {{{"Range", "bytes=0-4"}, {"If-Range", L}}, one("bytes 0-4/100", 0, 5)},
      {{{"Range", "bytes=0-4"}, {"If-Range", kSecondBeforeL}}, whole},
      {{{"Range", "bytes=0-4"}, {"If-Range", "\"v1\""}}, whole},
      {{{"Range", "bytes=0-4"}, {"If-Range", "yesterday"}}, whole},
      // A range that If-Range sets aside is never parsed, so it cannot fail.
      {{{"Range", "bytes=5-2"}, {"If-Range", "\"v1\""}}, whole},
      {{{"If-Range", L}}, whole},
      // The epoch sends no date and ignores the date conditions, yet If-Range
      // matches it in each of the three date forms.
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       epoch_range,
       "epoch"},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thursday, 01-Jan-70 00:00:00 GMT"}},
       epoch_range,
       "epoch"},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thu Jan  1 00:00:00 1970"}}, epoch_range, "epoch"},
      {{{"If-Modified-Since", L}}, epoch_whole, "epoch"},
      {{{"If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, epoch_whole, "epoch"},
      // Ranges on an empty script are dropped, not refused.
      {{{"Range", "bytes=0-"}}, empty, "empty"},
      {{{"Range", "bytes=-5"}}, empty, "empty"},
  };

  for (const Case& c : cases) {
    // The trace names the script and every header sent, since many rows differ only in their
    // headers.
    std::string label = c.name + ": ";
    for (const auto& [name, value] : c.headers) label += name + ": " + value + "; ";
    SCOPED_TRACE(label);
    const Expect& e = c.expect;
    Client client(port());
    client.send(request("GET", "/scripts/" + c.name, c.headers));
    const auto r = client.read_reply();
    if (!r) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(r->status, e.status);
    EXPECT_EQ(r->header("Content-Range"), e.content_range);
    EXPECT_EQ(r->header("Content-Length"), e.content_length);
    EXPECT_EQ(r->header("Last-Modified"), e.last_modified);
    // Only 200 and 206 replies advertise byte ranges; 304, 412 and 416 carry no Accept-Ranges.
    EXPECT_EQ(r->header("Accept-Ranges").has_value(), e.status == 200 || e.status == 206);
    if (e.parts.empty()) {
      EXPECT_EQ(r->header("Content-Type"), e.content_type);
      EXPECT_EQ(r->body, e.body);
    } else {
      // The boundary is drawn per reply, so the expected body is rebuilt around the boundary the
      // reply actually used.
      const std::string boundary = boundary_of(*r);
      EXPECT_FALSE(boundary.empty()) << r->header("Content-Type").value_or("");
      EXPECT_EQ(r->body, test_support::write_multipart(boundary, e.parts));
    }
    expect_usable(client);
  }
}

// Two separate exchanges of the same multipart request must draw different 60-character
// boundaries.
TEST_F(ServingTest, EachMultipartReplyDrawsItsOwnBoundary) {
  put("scripts/hundred", std::string(100, 'z'));
  std::string boundaries[2];
  for (std::string& b : boundaries) {
    const auto r = test_support::exchange(
        port(), request("GET", "/scripts/hundred", {{"Range", "bytes=0-4,10-14"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 206);
    b = boundary_of(*r);
    EXPECT_EQ(b.size(), 60u) << r->header("Content-Type").value_or("");
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

// Bytes that differ at every offset of any small period, so a dropped,
// repeated or misplaced block shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // Xorshift steps on a nonzero 64-bit state; without a nonzero seed every later state would stay
  // zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each state yields eight bytes, low byte first. The bound i + k < size trims the last block,
    // which for 64 MiB + 4099 bytes holds 3 bytes.
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

TEST_F(ServingTest, ScriptLargerThan64MiBIsSentWholeAndInRanges) {
  // Just past 64 MiB, by 4099 bytes, which is a multiple of neither 8 nor 4096.
  const std::size_t size = (std::size_t{64} << 20) + 4099;
  const std::string content = pattern(size);
  put("scripts/big", content);
  const std::string n = std::to_string(size);

  Client client(port());
  client.send(request("GET", "/scripts/big"));
  const auto whole = client.read_reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), n);
  EXPECT_EQ(whole->body.size(), size);
  // Reports the first differing offset instead of printing two 64 MiB strings.
  const auto diff =
      std::mismatch(whole->body.begin(), whole->body.end(), content.begin(), content.end());
  EXPECT_TRUE(diff.first == whole->body.end())
      << "first differing byte at " << (diff.first - whole->body.begin());

  // The suffix range "-10" covers the last ten bytes. For 67112963 bytes that is
  // 67112953-67112962, which the second part's Content-Range must state.
  client.send(request("GET", "/scripts/big", {{"Range", "bytes=0-9,-10"}}));
  const auto ranges = client.read_reply();
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->status, 206);
  // Each part carries the same Content-Type as the whole reply, so it is taken from that reply
  // rather than named here.
  const std::string type = whole->header("Content-Type").value_or("");
  const std::vector<Part> parts = {
      {"bytes 0-9/" + n, type, content.substr(0, 10)},
      {"bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + "/" + n, type,
       content.substr(size - 10)}};
  EXPECT_EQ(ranges->body, test_support::write_multipart(boundary_of(*ranges), parts));
  // The second reply reuses the first connection, so this also proves that the 64 MiB reply left
  // it framed and usable.
  expect_usable(client);
  // Removes the large script once both replies are checked.
  std::filesystem::remove(at("scripts/big"));
}

}  // namespace
