/*
 * Plays RequestReader through whole connections and compares everything that each head and body
 * produced. run_connection acts as the server: it calls read_head and feeds ScriptedInput reads
 * while more is needed, copies an accepted Request into a Seen and reads its body through
 * decode_body. It stops at a failure, a failed body or a close wish, and tells the next read_head
 * whether the last method was POST. same_at_every_split reruns the bytes split at every offset and
 * requires identical results, so most table tests also prove that parsing does not depend on where
 * reads end. The tables cover outcomes, targets, fields and framing. Later tests cover the head
 * allowance, buffer growth and the list-word helpers.
 */
#include "protocol/request_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/request_fields.h"
#include "support/scripted_input.h"

namespace {

using http::ReadResult;
using http::ReadStatus;
using http::Request;
using http::RequestReader;
using test_support::Ending;
using test_support::ScriptedInput;
using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Everything one read_request call produced, body included, so two runs of
// the same bytes can be compared whole.
struct Seen {
  // ok is only the default. Every Seen that run_connection builds takes its status from read_head.
  ReadStatus status = ReadStatus::ok;
  // In the tables, only rejected heads carry a nonzero code and a reason. All other statuses leave
  // 0 and "".
  int code = 0;
  std::string reason = {};
  // Copied only for an accepted head, so for a failed head two runs can differ only in status,
  // code and reason.
  std::string method, target, raw_path, path, raw_query, scheme, url_host, host, proto;
  int major = 0, minor = 0;
  Fields header;
  std::int64_t content_length = 0;
  // close uses Request::asks_close. keep_alive uses asks_keep_alive with the version test "1.1 or
  // later", so 1.1 and 1.5 never report keep_alive.
  bool close = false, keep_alive = false;
  std::string body;
  // Set from req.body.failed() after the body loop, for example when the input ends before a
  // declared length is reached.
  bool body_failed = false;

  // Compares every field, so a split run must match the whole run in fields that operator<< does
  // not print.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  // Prints only some fields, for gtest messages. Runs that differ only in raw_path, scheme, host
  // or proto can look alike in a failure report.
  os << "{status " << static_cast<int>(s.status) << " " << s.code << " '" << s.reason << "' "
     << s.method << " '" << s.target << "' path '" << s.path << "' cl " << s.content_length
     << " close " << s.close << " ka " << s.keep_alive << " body '" << s.body << "'"
     << (s.body_failed ? " FAILED" : "") << " fields";
  for (const auto& [name, values] : s.header) {
    os << " " << name << "=";
    for (const auto& v : values) os << "[" << v << "]";
  }
  return os << "}";
}

// Plays one connection the way the server does: reads heads until a failure
// or a request that asks to close, reading each body to its end. Each run
// arrives as one read of the connection (split where a read takes less).
std::vector<Seen> run_connection(std::vector<std::string> runs, Ending ending = Ending::end) {
  // Ending selects how the scripted input stops. Both endings are shown: a plain end makes a
  // cut-off head a bad request, and a failure makes it end_of_input.
  ScriptedInput input(std::move(runs), ending);
  RequestReader reader;
  Request req;
  // The reader skips a few stray line-end bytes only before the head that follows a POST. Here the
  // flag is computed by exact string comparison with "POST".
  bool after_post = false;
  std::vector<Seen> seen;
  for (;;) {
    ReadResult r;
    // Each need_more gets exactly one scripted read. Once read_into returns false, no more input
    // is fed for this head.
    while ((r = reader.read_head(after_post, req)).status == ReadStatus::need_more)
      if (!input.read_into(reader)) break;
    Seen s;
    s.status = r.status;
    s.code = r.code;
    s.reason = std::string(r.reason);
    if (r.status == ReadStatus::ok) {
      s.method = req.method;
      s.target = req.target;
      s.raw_path = req.raw_path;
      s.path = req.path;
      s.raw_query = req.raw_query;
      s.scheme = req.scheme;
      s.url_host = req.url_host;
      s.host = req.host;
      s.proto = req.proto;
      s.major = req.proto_major;
      s.minor = req.proto_minor;
      s.header = test_support::field_entries(req.header);
      // Runs the known-field check on every accepted head in every test, not only in the tests
      // about fields.
      EXPECT_EQ(test_support::known_fields_mismatch(req.header), "");
      s.content_length = req.content_length;
      s.close = req.asks_close();
      s.keep_alive = http::asks_keep_alive(req.wish, req.proto_at_least(1, 1));
      // Reads the body until decode_body stops returning data. need_more gets another read, and
      // any other status ends the loop, whether the body ended or failed.
      for (;;) {
        http::BodyDecoder::Step step = reader.decode_body(req.body.decoder);
        if (step.status == http::BodyDecoder::Status::data) {
          s.body.append(step.data);
        } else if (step.status == http::BodyDecoder::Status::need_more) {
          if (!input.read_into(reader)) break;
        } else {
          break;
        }
      }
      s.body_failed = req.body.failed();
    }
    seen.push_back(s);
    // Mirrors a server that reads no further after a failed head, a failed body or a request that
    // asks to close. This is why bytes after a close, such as those after the HTTP/2 preface,
    // never become a request.
    if (r.status != ReadStatus::ok || s.body_failed || s.close) break;
    // Computed before the next head is read. read_head needs to know about the request just
    // finished.
    after_post = req.method == "POST";
  }
  return seen;
}

// Feeds `raw` whole and then split in two at every offset; every split must
// give the same result as the whole.
std::vector<Seen> same_at_every_split(const std::string& raw) {
  std::vector<Seen> whole = run_connection({raw});
  // k runs from 1 to size-1, so neither piece is empty. A head of n bytes costs n runs.
  for (std::size_t k = 1; k < raw.size(); ++k) {
    std::vector<Seen> split = run_connection({raw.substr(0, k), raw.substr(k)});
    if (split != whole) {
      ADD_FAILURE() << "split at " << k << " differs:\n  whole " << ::testing::PrintToString(whole)
                    << "\n  split " << ::testing::PrintToString(split);
      // Stops at the first split that differs, so the failure message stays readable.
      break;
    }
  }
  return whole;
}

Seen first_of(const std::string& raw) {
  // Every request in the bytes is parsed and checked across splits, but only the first result is
  // returned.
  std::vector<Seen> seen = same_at_every_split(raw);
  return seen.front();
}

// --- Outcomes of a single head ---------------------------------------------

struct OutcomeCase {
  // code and reason default to 0 and "" because only rejected heads set them.
  const char* name;
  std::string raw;
  ReadStatus status;
  int code = 0;
  std::string reason = {};
};

// The reasons read_head gives for a rejected head, compared exactly.
const std::string kNoHost = "missing required Host header";
const std::string kBadHost = "malformed Host header";
const std::string kBadName = "invalid header name";
const std::string kVersion = "unsupported protocol version";

// Notable rows: on 1.1, "Host : a" is not taken as Host, so the missing-Host check fires before
// the name check. On 1.0, which needs no Host, the same line reaches the name check. The ordered
// section fixes the sequence: duplicate Host and transfer coding first, then version, then missing
// Host, then a malformed Host before a malformed name.
TEST(ReadRequest, OutcomeOfEachHead) {
  constexpr auto ok = ReadStatus::ok;
  constexpr auto bad = ReadStatus::bad_request;
  constexpr auto rej = ReadStatus::rejected;
  constexpr auto te = ReadStatus::unsupported_transfer_coding;
  const std::vector<OutcomeCase> cases = {
      {"nothing sent", "", ReadStatus::end_of_input},
      {"plain GET", "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", ok},
      {"method and path, then close", "GET /scripts/a.js", bad},
      {"ends inside the header section", "GET / HTTP/1.1\r\nHost: a\r\n", bad},
      {"ends inside a field line", "GET / HTTP/1.1\r\nHost: a", bad},
      {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"one space only", "GET /\r\n\r\n", bad},
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"text after the version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", bad},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"method with a non-token byte", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"lower-case method is fine", "get / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      // Versions.
      {"1.1 without Host", "GET /scripts/a.js HTTP/1.1\r\n\r\n", rej, 400, kNoHost},
      {"1.0 without Host", "GET /scripts/a.js HTTP/1.0\r\n\r\n", ok},
      {"1.5 with Host", "GET / HTTP/1.5\r\nHost: a\r\n\r\n", ok},
      {"1.5 without Host", "GET / HTTP/1.5\r\n\r\n", rej, 400, kNoHost},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", bad},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", bad},
      {"version without dot", "GET / HTTP/1-1\r\nHost: a\r\n\r\n", bad},
      {"version with letters", "GET / HTTP/x.1\r\nHost: a\r\n\r\n", bad},
      {"2.0 GET", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", rej, 505, kVersion},
      {"0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", rej, 505, kVersion},
      {"3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", rej, 505, kVersion},
      {"2.1 PRI", "PRI * HTTP/2.1\r\n\r\n", rej, 505, kVersion},
      {"2.0 PRI on a path", "PRI / HTTP/2.0\r\n\r\n", rej, 505, kVersion},
      {"2.0 PRI with fields needs Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", rej, 400, kNoHost},
      {"CONNECT 1.1 needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", ok},
      // Targets.
      {"bad escape", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"non-hex escape", "GET /a%zzb HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"CR inside the request line", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"target of letters only", "GET scripts HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"target starting with ':'", "GET :80/a HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"bad escape in the query is fine", "GET /a?%zz HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      // Header section.
      {"first field line folded", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", bad},
      {"field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", bad},
      {"empty field name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", bad},
      {"non-token byte in a name", "GET / HTTP/1.1\r\nHost: a\r\nX(y: 1\r\n\r\n", bad},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, bad},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", bad},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", bad},
      {"control byte in a folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n \x02\r\n\r\n", bad},
      {"tab and high bytes in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\xff\x80\r\n\r\n", ok},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", bad},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", rej, 400, kBadHost},
      {"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", rej, 400, kBadHost},
      {"Host with a high byte", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", rej, 400, kBadHost},
      {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ok},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ok},
      {"name with a space", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n", rej, 400, kBadName},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", rej, 400, kNoHost},
      {"space before colon, 1.0", "GET / HTTP/1.0\r\nHost : a\r\n\r\n", rej, 400, kBadName},
      // The fixed order of the checks.
      {"two Hosts before version", "GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"coding before version", "GET / HTTP/2.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", te},
      {"version before missing Host", "GET / HTTP/3.1\r\n\r\n", rej, 505, kVersion},
      {"bad Host before bad name", "GET / HTTP/1.1\r\nHost: a b\r\nX Y: 1\r\n\r\n", rej, 400,
       kBadHost},
      // Framing.
      {"gzip on 1.1", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", te},
      {"gzip on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", ok},
      {"coding list ending in chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", te},
      {"two chunked lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       te},
      {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", te},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", bad},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", bad},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\nx", bad},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
      {"length with letters", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1a\r\n\r\nx", bad},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nx", bad},
      {"length 2^63", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       bad},
      {"chunked with Trailer naming Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X, content-length\r\n"
       "\r\n0\r\n\r\n",
       bad},
      {"chunked with Trailer naming Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: "
       "TRAILER\r\n\r\n0\r\n\r\n",
       bad},
      {"chunked with Trailer naming Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: Expires\r\n"
       "Trailer: Transfer-Encoding\r\n\r\n0\r\n\r\n",
       bad},
      {"chunked with harmless Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: Expires\r\n\r\n"
       "0\r\nExpires: 0\r\n\r\n",
       ok},
      {"Trailer without chunked is not checked",
       "POST / HTTP/1.1\r\nHost: a\r\nTrailer: Content-Length\r\nContent-Length: 0\r\n\r\n", ok},
  };
  // first_of runs every case whole and at every split, so each outcome also holds across reads.
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = first_of(c.raw);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.reason, c.reason);
  }
}

// A failed read at any point, before the first byte, inside the request line or inside the fields,
// is end_of_input and never bad_request. With a plain end, the last two inputs are bad requests.
TEST(ReadRequest, ReadFailureIsEndOfInput) {
  for (const char* sent : {"", "GET / HT", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    SCOPED_TRACE(sent);
    std::vector<Seen> seen = run_connection({sent}, Ending::failure);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, ReadStatus::end_of_input);
  }
}

// --- Request targets ---------------------------------------------------------

struct TargetCase {
  std::string method;
  std::string target;
  std::string raw_path, path, raw_query, scheme, url_host, host;
};

TEST(ReadRequest, TargetForms) {
  // Every request carries "Host: h.test"; `host` shows which one wins.
  const std::vector<TargetCase> cases = {
      {"GET", "/scripts/a.js", "/scripts/a.js", "/scripts/a.js", "", "", "", "h.test"},
      {"GET", "/scripts/a%2Fb.js", "/scripts/a%2Fb.js", "/scripts/a/b.js", "", "", "", "h.test"},
      {"GET", "/a+b%41%c3%A9%00", "/a+b%41%c3%A9%00", std::string("/a+bA\xc3\xa9\0", 8), "", "", "",
       "h.test"},
      {"GET", "/a?b=%zz?c", "/a", "/a", "b=%zz?c", "", "", "h.test"},
      {"GET", "/?", "/", "/", "", "", "", "h.test"},
      {"GET", "//x", "//x", "//x", "", "", "", "h.test"},
      {"OPTIONS", "*", "*", "*", "", "", "", "h.test"},
      {"CONNECT", "example.com:443", "", "", "", "", "example.com:443", "example.com:443"},
      {"CONNECT", "u:p@example.com:443/x?q", "/x", "/x", "q", "", "example.com:443",
       "example.com:443"},
      {"CONNECT", "/scripts/a.js", "/scripts/a.js", "/scripts/a.js", "", "", "", "h.test"},
      {"GET", "HTTP://Example.com:8080/scripts/a%20b.js?x=1", "/scripts/a%20b.js",
       "/scripts/a b.js", "x=1", "http", "Example.com:8080", "Example.com:8080"},
      {"GET", "http://a.test", "", "", "", "http", "a.test", "a.test"},
      {"GET", "http://a.test?q", "", "", "q", "http", "a.test", "a.test"},
      {"GET", "http://user:pw@a.test/x", "/x", "/x", "", "http", "a.test", "a.test"},
      {"GET", "http://u@v@a.test/x", "/x", "/x", "", "http", "a.test", "a.test"},
      {"GET", "http://[::1]:80/x", "/x", "/x", "", "http", "[::1]:80", "[::1]:80"},
      {"GET", "http://[::1]/x", "/x", "/x", "", "http", "[::1]", "[::1]"},
      {"GET", "http://a.test:/x", "/x", "/x", "", "http", "a.test:", "a.test:"},
      {"GET", "http://h%C3%A9.test%25/x", "/x", "/x", "", "http", "h%C3%A9.test%25",
       "h%C3%A9.test%25"},
      {"GET", "http:///x", "/x", "/x", "", "http", "", "h.test"},
      {"GET", "http:/scripts/a.js", "/scripts/a.js", "/scripts/a.js", "", "http", "", "h.test"},
      {"GET", "mailto:someone@example.com?s", "", "", "s", "mailto", "", "h.test"},
      {"GET", "a+b-c.d:x", "", "", "", "a+b-c.d", "", "h.test"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Every case sends "Host: h.test", so a host other than h.test in a case shows that the
    // target's authority won.
    Seen s = first_of(c.method + " " + c.target + " HTTP/1.1\r\nHost: h.test\r\n\r\n");
    ASSERT_EQ(s.status, ReadStatus::ok);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.raw_path, c.raw_path);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.raw_query, c.raw_query);
    EXPECT_EQ(s.scheme, c.scheme);
    EXPECT_EQ(s.url_host, c.url_host);
    EXPECT_EQ(s.host, c.host);
  }
}

// Each target is a bad request whether the fault is in the host, port, user info, path escape or
// scheme.
TEST(ReadRequest, MalformedTargets) {
  for (const char* target : {
           "http://[::1/x",        // "[" without "]"
           "http://a.test:8a/",    // port with a letter
           "http://[::1]:x/",      // port after "]" with a letter
           "http://a.test%41/",    // escape of an ASCII byte in the host
           "http://a.test%4/",     // short escape in the host
           "http://a{b/",          // byte not allowed in a host
           "http://u{@a.test/",    // byte not allowed in the user part
           "http://u%zz@a.test/",  // bad escape in the user part
           "http://a.test/%zz",    // bad escape in the path
           "1http://a.test/",      // scheme must start with a letter
           "ht~tp://a.test/",      // byte not allowed in a scheme
           "CONNECT",              // not "/", no scheme
       }) {
    SCOPED_TRACE(target);
    Seen s = first_of(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(s.status, ReadStatus::bad_request);
  }
  // A CONNECT authority is checked too. Since CONNECT needs no Host here, the "{" byte alone
  // causes the rejection.
  Seen s = first_of("CONNECT a{b:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.status, ReadStatus::bad_request);
}

// --- Header fields, framing and wishes ---------------------------------------

struct FieldsCase {
  const char* name;
  // Host never appears in the expected fields, because it is moved out of the map into
  // Request::host.
  std::string raw;  // ends with the head; a body may follow
  Fields header;
  // -1 marks a chunked body, 0 means no body, and any other value is the declared length.
  std::int64_t content_length = 0;
  bool close = false;
  bool keep_alive = false;
  std::string body = "";
  // True when the body cannot be read to its end, as for the largest-length case, which declares
  // far more bytes than are sent.
  bool body_fails = false;
};

TEST(ReadRequest, FieldsFramingAndWishes) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: h\r\n";
  // The 1.0 prefixes carry no Host because 1.0 does not require one.
  const std::string get10 = "GET / HTTP/1.0\r\n";
  const std::string post11 = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string post10 = "POST / HTTP/1.0\r\n";
  const std::vector<FieldsCase> cases = {
      {"names canonical, values trimmed, repeats kept in order",
       get11 + "content-type: \t a/b \t\r\nETAG:x\r\nAccept: a, b\r\naccept: c\r\n\r\n",
       {{"Accept", {"a, b", "c"}}, {"Content-Type", {"a/b"}}, {"Etag", {"x"}}}},
      {"continuation lines join with one space",
       get11 + "X-A: one\r\n  two  \r\n\tthree\r\nX-B: b\r\n\r\n",
       {{"X-A", {"one two three"}}, {"X-B", {"b"}}}},
      // Only the two pieces are trimmed, never the joined value.
      {"continuation of an empty value", get11 + "X-A:\r\n two\r\n\r\n", {{"X-A", {" two"}}}},
      {"empty continuation", get11 + "X-A: x\r\n \t \r\n\r\n", {{"X-A", {"x "}}}},
      {"Pragma no-cache adds Cache-Control",
       get11 + "Pragma: no-cache\r\n\r\n",
       {{"Cache-Control", {"no-cache"}}, {"Pragma", {"no-cache"}}}},
      {"Pragma with Cache-Control present",
       get11 + "Pragma: no-cache\r\nCache-Control: max-age=5\r\n\r\n",
       {{"Cache-Control", {"max-age=5"}}, {"Pragma", {"no-cache"}}}},
      {"only an exact first Pragma counts",
       get11 + "Pragma: No-Cache\r\nPragma: no-cache\r\n\r\n",
       {{"Pragma", {"No-Cache", "no-cache"}}}},
      {"repeated equal lengths merge",
       post11 + "Content-Length: 3\r\ncontent-length:  3 \r\n\r\nabc",
       {{"Content-Length", {"3"}}},
       3,
       false,
       false,
       "abc"},
      {"largest length",
       post11 + "Content-Length: 9223372036854775807\r\nConnection: close\r\n\r\n",
       {{"Connection", {"close"}}, {"Content-Length", {"9223372036854775807"}}},
       9223372036854775807,
       true,
       false,
       "",
       true},
      {"zero length", post11 + "Content-Length: 000\r\n\r\n", {{"Content-Length", {"000"}}}, 0},
      {"chunked",
       post11 + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {},
       -1,
       false,
       false,
       "abc"},
      {"chunked beats Content-Length and closes",
       post11 + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {},
       -1,
       true,
       false,
       "abc"},
      {"chunked beats even a bad Content-Length and closes",
       post11 + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {},
       -1,
       true},
      {"Transfer-Encoding on 1.0 is dropped and closes",
       post10 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n"
                "abc",
       {{"Connection", {"keep-alive"}}, {"Content-Length", {"3"}}},
       3,
       true,
       false,
       "abc"},
      {"no framing on a POST means no body", post11 + "\r\n", {}, 0},
      {"repeated lengths merge around other fields",
       post11 + "Content-Length: 3\r\nX: a\r\n b\r\ncontent-length: 3\r\nY: c\r\n\r\nabc",
       {{"Content-Length", {"3"}}, {"X", {"a b"}}, {"Y", {"c"}}},
       3,
       false,
       false,
       "abc"},
      {"a dropped field takes its continuation lines with it",
       post10 + "Transfer-Encoding: gzip\r\n deflate\r\nX: a\r\n b\r\n\r\n",
       {{"X", {"a b"}}},
       0,
       true},
      // Close and keep-alive wishes.
      {"1.1 keeps by default", get11 + "\r\n", {}, 0, false},
      {"1.1 Close", get11 + "Connection: Close\r\n\r\n", {{"Connection", {"Close"}}}, 0, true},
      {"1.1 listed among others",
       get11 + "Connection: keep-alive , close\r\n\r\n",
       {{"Connection", {"keep-alive , close"}}},
       0,
       true},
      {"1.1 close as a token of the first value",
       get11 + "Connection: foo close\r\n\r\n",
       {{"Connection", {"foo close"}}},
       0,
       true},
      {"1.1 close listed by a later line",
       get11 + "Connection: te\r\nConnection: close\r\n\r\n",
       {{"Connection", {"te", "close"}}},
       0,
       true},
      {"1.1 close only as a token of a later line",
       get11 + "Connection: te\r\nConnection: foo close\r\n\r\n",
       {{"Connection", {"te", "foo close"}}},
       0,
       false},
      {"1.1 closed is not close",
       get11 + "Connection: closed\r\n\r\n",
       {{"Connection", {"closed"}}},
       0,
       false},
      {"1.0 closes by default", get10 + "\r\n", {}, 0, true, false},
      {"1.0 keep-alive",
       get10 + "Connection: Keep-Alive\r\n\r\n",
       {{"Connection", {"Keep-Alive"}}},
       0,
       false,
       true},
      {"1.0 keep-alive token but not listed",
       get10 + "Connection: foo keep-alive\r\n\r\n",
       {{"Connection", {"foo keep-alive"}}},
       0,
       true,
       true},
      {"1.0 keep-alive listed by a later line",
       get10 + "Connection: foo\r\nConnection: keep-alive\r\n\r\n",
       {{"Connection", {"foo", "keep-alive"}}},
       0,
       false,
       false},
      {"1.0 keep-alive and close",
       get10 + "Connection: keep-alive, close\r\n\r\n",
       {{"Connection", {"keep-alive, close"}}},
       0,
       true,
       true},
      {"1.5 behaves as 1.1",
       "GET / HTTP/1.5\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
       {{"Connection", {"keep-alive"}}},
       0,
       false,
       false},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs whole and at every split before its fields are compared.
    Seen s = first_of(c.raw);
    ASSERT_EQ(s.status, ReadStatus::ok);
    EXPECT_EQ(s.header, c.header);
    EXPECT_EQ(s.content_length, c.content_length);
    EXPECT_EQ(s.close, c.close);
    EXPECT_EQ(s.keep_alive, c.keep_alive);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.body_failed, c.body_fails);
  }
}

// Many fields, arriving out of order, in mixed case, with repeats and folded
// lines: the map must hold each canonical name once, in name order, with its
// values in order of arrival, as a plain ordered map of the same lines would.
TEST(ReadRequest, ManyFieldsKeepNameOrderAndValueOrder) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::map<std::string, std::vector<std::string>> expected;
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 100, so every 100 consecutive i visit all 100 names once: i=0, 1,
    // 2 give k=0, 19, 38. Each name therefore gets exactly three values.
    int k = (i * 7919) % 100;  // revisits names, in no particular order
    // Names alternate between lower and upper case. Both spellings must merge under one canonical
    // key.
    std::string name = (i % 3 == 0 ? "x-field-" : "X-FIELD-") + std::to_string(k);
    std::string value = "v";
    value += std::to_string(i);
    // Every fifth field has a continuation line "  more". Trimming it and joining with one space
    // makes the value "v<i> more".
    if (i % 5 == 0) {
      head += name + ": " + value + "\r\n  more\r\n";
      value += " more";
    } else {
      head += name + ":" + value + "\r\n";
    }
    // std::map keeps names sorted, which is the order the parsed header map must list them in.
    expected[http::canonical_header_key(name)].push_back(value);
  }
  Seen s = run_connection({head + "\r\n"}).front();
  ASSERT_EQ(s.status, ReadStatus::ok);
  EXPECT_EQ(s.header, Fields(expected.begin(), expected.end()));
}

// A hostile head of one length line repeated: all but the first go, and the
// fields between them stay as they came.
TEST(ReadRequest, ManyRepeatedLengthsLeaveOne) {
  // 50000 bare-LF lines of 17 bytes each come to 850000 bytes. That is under the 1 MiB that
  // HeadAllowance says is always accepted, so the head is never refused for size.
  std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
  std::vector<std::string> xs;
  for (int i = 0; i < 50000; ++i) {
    head += "content-length:2\n";
    // i = 0, 1000, ..., 49000 gives 50 folded X fields. Each one ends up as "v<i> w" in xs.
    if (i % 1000 == 0) {
      xs.push_back("v" + std::to_string(i) + " w");
      head += "X: v" + std::to_string(i) + "\r\n\tw\r\n";
    }
  }
  // The two body bytes match the merged length of 2 exactly.
  Seen s = run_connection({head + "\r\nab"}).front();
  ASSERT_EQ(s.status, ReadStatus::ok);
  EXPECT_EQ(s.content_length, 2);
  EXPECT_EQ(s.body, "ab");
  EXPECT_EQ(s.header, (Fields{{"Content-Length", {"2"}}, {"X", xs}}));
}

TEST(ReadRequest, HostFieldIsValidatedThenRemoved) {
  // Host is checked and then moved out of the field map, so only X remains.
  Seen s = first_of("GET /x HTTP/1.1\r\nhost: example.com:8080\r\nX: y\r\n\r\n");
  ASSERT_EQ(s.status, ReadStatus::ok);
  EXPECT_EQ(s.host, "example.com:8080");
  EXPECT_EQ(s.header, (Fields{{"X", {"y"}}}));

  // A 1.0 head without Host is accepted and host stays empty.
  s = first_of("GET /x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(s.status, ReadStatus::ok);
  EXPECT_EQ(s.host, "");
}

TEST(ReadRequest, Http2PrefaceIsARequestThatCloses) {
  // The preface is accepted with no fields, although with fields it would need Host. It has a
  // chunked-style length of -1 and asks to close, so "SM\r\n\r\n" is never parsed as a second
  // request.
  std::vector<Seen> seen = same_at_every_split("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  ASSERT_EQ(s.status, ReadStatus::ok);
  EXPECT_EQ(s.method, "PRI");
  EXPECT_EQ(s.target, "*");
  EXPECT_EQ(s.path, "*");
  EXPECT_EQ(s.proto, "HTTP/2.0");
  EXPECT_EQ(s.major, 2);
  EXPECT_EQ(s.minor, 0);
  EXPECT_EQ(s.content_length, -1);
  EXPECT_TRUE(s.close);
  EXPECT_EQ(s.body, "");
}

// --- Several requests on one connection --------------------------------------

TEST(ReadRequest, PipelinedRequestsOnOneReader) {
  // The second request's length of 4 takes "GET " as its body, so the third head begins right
  // after. The 1.0 keep-alive fourth request lets a fifth follow, and the sixth read finds the end
  // of input, which makes six results.
  std::vector<Seen> seen = same_at_every_split(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nGET "
      "POST /3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
      "GET /4?q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET http://x/5 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "/1");
  EXPECT_EQ(seen[1].target, "/2");
  EXPECT_EQ(seen[1].body, "GET ");
  EXPECT_EQ(seen[2].target, "/3");
  EXPECT_EQ(seen[2].body, "ab");
  EXPECT_EQ(seen[3].path, "/4");
  EXPECT_EQ(seen[3].raw_query, "q");
  EXPECT_TRUE(seen[3].keep_alive);
  // Nothing of the previous requests leaks into a reused Request.
  EXPECT_EQ(seen[4].target, "http://x/5");
  EXPECT_EQ(seen[4].raw_query, "");
  EXPECT_EQ(seen[4].scheme, "http");
  // The fifth request has no framing, so it reports 0 rather than the -1 left over from the
  // chunked third request.
  EXPECT_EQ(seen[4].content_length, 0);
  EXPECT_FALSE(seen[4].keep_alive);
  EXPECT_EQ(seen[4].header, Fields{});
  EXPECT_EQ(seen[5].status, ReadStatus::end_of_input);
}

// After a POST, up to four CR or LF bytes are skipped: "\r\n\r\n" and "\n\n\n\n" are passed over,
// and six bytes leave an empty line that is a bad request. After a GET, or after a lowercase
// "post" (which the harness does not flag), nothing is skipped.
TEST(ReadRequest, LineEndsAfterAPostAreSkipped) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
  const std::string get = "GET /g HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string raw;
    ReadStatus second;
  };
  const std::vector<Case> cases = {
      {post + "\r\n" + get, ReadStatus::ok},
      {post + "\r\n\r\n" + get, ReadStatus::ok},
      {post + "\n\n\n\n" + get, ReadStatus::ok},
      {post + "\r\n\r\n\r\n" + get, ReadStatus::bad_request},  // only four bytes are skipped
      {post + "\r\n", ReadStatus::end_of_input},
      {get + "\r\n" + get, ReadStatus::bad_request},  // not after a GET
      {"post /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get,
       ReadStatus::bad_request},  // the method must be exactly POST
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<Seen> seen = same_at_every_split(c.raw);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, ReadStatus::ok);
    EXPECT_EQ(seen[1].status, c.second);
  }
}

// Random piece sizes across many connections; each must read as when whole.
TEST(ReadRequest, RandomPiecesReadAsWhole) {
  // Covers folding, chunk extensions with a trailer, line ends after a chunked POST, a body cut
  // short of its length, a bad field name and the HTTP/2 preface.
  const std::vector<std::string> connections = {
      "GET /1 HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n"
      "\r\nGET /after HTTP/1.0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET http://u@h:1/%41?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\nshort",
      "GET / HTTP/1.1\r\nHost: h\r\nBad Name: 1\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
  };
  // A fixed seed makes every round repeatable, so a failing round number can be replayed.
  std::mt19937 rng(20240611);
  for (const std::string& raw : connections) {
    SCOPED_TRACE(raw);
    const std::vector<Seen> whole = run_connection({raw});
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> runs;
      for (std::size_t at = 0; at < raw.size();) {
        // Pieces of 1 to 24 bytes. substr shortens the last piece to whatever remains.
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 24)(rng);
        runs.push_back(raw.substr(at, n));
        at += n;
      }
      ASSERT_EQ(run_connection(runs), whole) << "round " << round;
    }
  }
}

// --- The head allowance --------------------------------------------------------

// A head of exactly `size` bytes: request line, Host, one long field, blank line.
std::string head_of_size(std::size_t size) {
  // The prefix is 16 bytes of request line, 9 of Host and 3 of "X: ", 28 in all. The X value gets
  // size-32 bytes so that the final "\r\n\r\n" brings the total to exactly size, which requires
  // size to be at least 32.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  head.append(size - head.size() - 4, 'a');
  head.append("\r\n\r\n");
  return head;
}

ReadStatus status_of(std::vector<std::string> runs) {
  // Only the first head's status matters. Later requests are still parsed.
  return run_connection(std::move(runs)).front().status;
}

TEST(ReadRequest, HeadAllowance) {
  // The allowance counts head bytes read for one request. The cases show that a larger buffer does
  // not let a larger head through.
  constexpr std::size_t kAllowance = RequestReader::kHeadAllowance;
  // Up to 1 MiB is always accepted, however the bytes arrive.
  EXPECT_EQ(status_of({head_of_size(1048576)}), ReadStatus::ok);
  {
    std::string head = head_of_size(1048576);
    std::vector<std::string> runs;
    for (std::size_t at = 0; at < head.size(); at += 1000) runs.push_back(head.substr(at, 1000));
    EXPECT_EQ(status_of(runs), ReadStatus::ok);
  }
  // Exactly the allowance arriving in full blocks still fits; one byte more does not.
  EXPECT_EQ(status_of({head_of_size(kAllowance)}), ReadStatus::ok);
  EXPECT_EQ(status_of({head_of_size(kAllowance + 1)}), ReadStatus::head_too_large);
  // Well over, also when the extra is a long request line or many fields.
  EXPECT_EQ(status_of({head_of_size(3 * kAllowance)}), ReadStatus::head_too_large);
  // A request line that never ends and a field list without its blank line hit the limit in the
  // same way as one long field.
  EXPECT_EQ(status_of({"GET /" + std::string(2 * kAllowance, 'a')}), ReadStatus::head_too_large);
  {
    std::string many = "GET / HTTP/1.1\r\n";
    while (many.size() < 2 * kAllowance) many += "X-Field: value\r\n";
    EXPECT_EQ(status_of({many}), ReadStatus::head_too_large);
  }
  // A bad line read with the last of the allowance counts as too large;
  // the same line earlier is just a bad request.
  auto bad_line_head = [](std::size_t size) {
    // The 19-byte prefix, the filler and a 3-byte "\x01\r\n" add up to exactly size. The control
    // byte makes the last line bad.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head.append(size - head.size() - 3, 'a');
    return head + "\x01\r\n";
  };
  EXPECT_EQ(status_of({bad_line_head(kAllowance)}), ReadStatus::head_too_large);
  EXPECT_EQ(status_of({bad_line_head(kAllowance - 5000)}), ReadStatus::bad_request);
}

TEST(ReadRequest, BytesAlreadyBufferedAreNotCountedAgainstTheNextHead) {
  // A 28-byte head, followed in the same input by a head 1000 bytes over the allowance.
  const std::string first = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n";
  // The first block read holds the first head and the start of the second,
  // so the second head needs fewer than the allowance of new bytes.
  const std::string second = head_of_size(RequestReader::kHeadAllowance + 1000);
  ScriptedInput input({first + second});
  RequestReader reader;
  Request req;
  ReadResult r;
  while ((r = reader.read_head(false, req)).status == ReadStatus::need_more)
    ASSERT_TRUE(input.read_into(reader));
  ASSERT_EQ(r.status, ReadStatus::ok);
  while ((r = reader.read_head(false, req)).status == ReadStatus::need_more)
    ASSERT_TRUE(input.read_into(reader));
  ASSERT_EQ(r.status, ReadStatus::ok);
  // The X value of head_of_size starts at offset 28 and is size-32 bytes long. Getting all of it
  // back shows the second head was read whole.
  EXPECT_EQ(test_support::field_value(req.header, "X"), second.substr(28, second.size() - 32));
}

// However many requests come back to back, the buffer holds about one head
// and one read: what was read before the current head is dropped, not kept.
TEST(ReadRequest, PipelinedHeadsKeepTheBufferSmall) {
  std::string stream;
  // 2000 small heads sent back to back as one scripted input.
  for (int i = 0; i < 2000; ++i)
    stream += "GET /scripts/app.js?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ScriptedInput input({stream});
  RequestReader reader;
  Request req;
  std::size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    ReadResult r;
    while ((r = reader.read_head(false, req)).status == ReadStatus::need_more)
      ASSERT_TRUE(input.read_into(reader));
    ASSERT_EQ(r.status, ReadStatus::ok);
    // Checking the query per head shows the heads are read in order, none skipped or repeated.
    ASSERT_EQ(req.raw_query, "n=" + std::to_string(i));
    // The largest capacity is tracked after every head, so any growth during the run would show.
    most = std::max(most, reader.capacity());
  }
  EXPECT_LE(most, 4 * RequestReader::kBlock);
}

// --- Header value helpers -------------------------------------------------------

TEST(HeaderValueWords, ListsAndTokens) {
  struct Case {
    const char* value;
    const char* word;
    bool lists;
    bool holds;
  };
  // value_lists_word needs the word as a whole comma-separated element, ignoring case and
  // surrounding space and skipping empty elements. value_holds_token also accepts the word as a
  // space- or comma-separated token, so "foo close" holds close without listing it. Neither
  // matches "closed" or "enclose". In "xclose, close", the second element matches.
  const Case cases[] = {
      {"close", "close", true, true},
      {" CLOSE\t", "close", true, true},
      {"keep-alive, Upgrade", "upgrade", true, true},
      {"a,,close,", "close", true, true},
      {"foo close", "close", false, true},
      {"closed", "close", false, false},
      {"xclose, close", "close", true, true},
      {"enclose", "close", false, false},
      {"", "close", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::value_lists_word(c.value, c.word), c.lists);
    EXPECT_EQ(http::value_holds_token(c.value, c.word), c.holds);
  }
}

}  // namespace
