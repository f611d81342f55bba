// The whole request path for what only POSIX hosts can set up: symbolic
// links (dangling, looping, into /proc) and names with a colon.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/serving_fixture.h"

namespace {

using namespace serving_test;

TEST_F(ServingTest, LinksThatLeadNowhereGetExactErrorReplies) {
  ASSERT_EQ(::symlink("nowhere.js", at("scripts/dangling.js").c_str()), 0);
  ASSERT_EQ(::symlink("loop.js", at("scripts/loop.js").c_str()), 0);
  struct Case {
    std::string target;
    std::string status_line;
    std::string message;         // the body, line feed included
    std::string content_length;  // the stated size of that body
  };
  const Case cases[] = {
      {"/scripts/dangling.js", "HTTP/1.1 404 Not Found", kNoScript, "16"},
      // A link to itself is no missing file: the failed open decides.
      {"/scripts/loop.js", "HTTP/1.1 500 Internal Server Error", kCannotOpen, "19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Client client(port());
    client.send(request("GET", c.target));
    const auto r = client.read_reply();
    if (!r) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(r->raw, error_reply_bytes(*r, c.status_line, c.content_length, c.message));
    expect_usable(client);
  }
}

TEST_F(ServingTest, PosixNamesAndProcFilesStayInsideTheFolder) {
  put("scripts/C:a.js", "colon();\n");
  ASSERT_EQ(::symlink("/proc/self/status", at("scripts/status").c_str()), 0);
  const std::vector<Outcome> cases = {
      {"/scripts/C:a.js", 200, "colon();\n"},
      // A regular file whose status says 0 bytes: positioning at its end
      // fails, so it is not sent as an empty 200.
      {"/scripts/status", 500, kCannotSeek},
  };
  expect_outcomes(port(), cases);
}

}  // namespace
