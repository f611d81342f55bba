#pragma once

// The whole server in-process over a script folder of the test's own, and
// the helpers its request tables share.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error_texts.h"
#include "support/multipart.h"
#include "support/test_server.h"

namespace serving_test {

using test_support::Client;
using test_support::kBadMethod;
using test_support::kCannotOpen;
using test_support::kCannotSeek;
using test_support::kNoScript;
using test_support::kNotFound;
using test_support::Part;
using test_support::Reply;
using test_support::TestServer;

// The boundary of a multipart reply, or "" when it is none.
inline std::string boundary_of(const Reply& r) {
  return test_support::boundary_of(r.header("Content-Type").value_or(""));
}
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kText = "text/plain; charset=utf-8";
inline constexpr const char* kJs = "text/javascript; charset=utf-8";
inline constexpr const char* kHtml = "text/html; charset=utf-8";

// Every fixture holds this script; reading it back after a reply proves that
// the reply was framed right and the connection is still usable.
inline const std::string kProbe = "probe();\n";

// 1700000000.9 seconds: the fraction must be dropped, never rounded up.
inline const timespec kFractional = {1700000000, 900000000};
inline const timespec kEpoch = {0, 0};
inline const std::string L = "Tue, 14 Nov 2023 22:13:20 GMT";
inline const std::string kSecondBeforeL = "Tue, 14 Nov 2023 22:13:19 GMT";
inline const std::string kAfterL = "Wed, 15 Nov 2023 08:00:00 GMT";

inline std::string request(std::string_view method, std::string_view target,
                           const Headers& headers = {}, int minor = 1,
                           std::string_view host = "localhost:18123") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1." +
                    std::to_string(minor) + "\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

inline std::string anchor(std::string_view href) {
  return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

// The Date value, checked for its fixed 29-character form.
inline std::string date_of(const Reply& r) {
  static const std::regex kForm(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  const std::string date = r.header("Date").value_or("");
  EXPECT_TRUE(std::regex_match(date, kForm)) << date;
  return date;
}

// The exact bytes of a plain-text error reply: its status line, its length
// as stated and its body (empty for HEAD), with the Date of `r`.
inline std::string error_reply_bytes(const Reply& r, const std::string& status_line,
                                     const std::string& content_length, const std::string& body) {
  return status_line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: " +
         date_of(r) + "\r\nContent-Length: " + content_length + "\r\n\r\n" + body;
}

inline void expect_usable(Client& c) {
  c.send(request("GET", "/scripts/probe.js"));
  const auto r = c.read_reply();
  ASSERT_TRUE(r) << "no further reply on the connection";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kProbe);
}

// A GET and the reply it must get, judged by status and body.
struct Outcome {
  std::string target;
  int status;
  std::string body;
};

// The next reply on the connection, which must have `status` and `body`;
// none when no reply came (a failure already).
inline std::optional<Reply> expect_reply(Client& client, int status, const std::string& body) {
  std::optional<Reply> r = client.read_reply();
  if (!r) {
    ADD_FAILURE() << "no reply";
    return r;
  }
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
  return r;
}

// Sends each GET on a connection of its own: the status and body must be the
// case's, only a 200 carries Last-Modified, and the connection stays usable.
inline void expect_outcomes(int port, const std::vector<Outcome>& cases) {
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.target);
    Client client(port);
    client.send(request("GET", c.target));
    const auto r = expect_reply(client, c.status, c.body);
    if (!r) continue;
    EXPECT_EQ(r->header("Last-Modified").has_value(), c.status == 200);
    expect_usable(client);
  }
}

// Runs each test against a server of its own, serving a script folder of its
// own through the real route table.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override { put("scripts/probe.js", kProbe); }

  void put(const std::string& path, const std::string& content,
           std::optional<timespec> mtime = std::nullopt) {
    server_.put(path, content, mtime);
  }
  // A path inside the test's folder, for the calls that make links and folders.
  std::string at(const std::string& relative) const { return server_.path(relative); }

  int port() const { return server_.port(); }

  test_support::ScriptServer server_;
};

}  // namespace serving_test
