// The script handler on Windows: the host's paths and file rules, seen
// through the replies.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "script/script_handler_fixture.h"

namespace {

using script_test::kCannotOpen;
using script_test::kCannotSeek;
using script_test::kNoScript;
using script_test::RecordingWriter;

// The shared fixture's folder, with a script, one in a subfolder and one
// beside the script folder.
class ScriptHandlerWindowsTest : public script_test::ScriptHandlerTest {
 protected:
  void SetUp() override {
    ScriptHandlerTest::SetUp();
    folder_.put("scripts\\a.js", "A");
    folder_.put("scripts\\sub\\b.js", "B-in-sub");
    folder_.put("outside.js", "outside");
    folder_.put("scripts\\u\xef\xbf\xbd.js", "U+FFFD");  // u, U+FFFD, .js
  }

  RecordingWriter request(const std::string& path) const {
    return ScriptHandlerTest::request("GET", path);
  }
};

TEST_F(ScriptHandlerWindowsTest, RepliesByTheHostsRules) {
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/scripts/a.js", 200, "A"},
      {"/scripts/A.JS", 200, "A"},  // names match without regard to case
      {"/scripts/x\\a.js", 200, "A"},
      {"/scripts/..\\..\\a.js", 200, "A"},
      {"/scripts/b.js", 404, kNoScript},  // subfolders are never reached
      {"/scripts/outside.js", 404, kNoScript},
      {"/scripts/missing.js", 404, kNoScript},
      {"/scripts/a.js" + std::string(1, '\0'), 500, kCannotOpen},
      // Bytes that are not UTF-8 are read as U+FFFD, each of them, as the
      // host reads them: missing unless a file has that name.
      {"/scripts/bad\xff.js", 404, kNoScript},
      {"/scripts/u\xff.js", 200, "U+FFFD"},
      {"/scripts/u\xc0.js", 200, "U+FFFD"},
      {"/scripts/u\xff\xff.js", 404, kNoScript},
      // Folders open (backup semantics) and cannot be positioned.
      {"/scripts/.", 500, kCannotSeek},
      {"/scripts/..", 500, kCannotSeek},
      {"/scripts/sub", 500, kCannotSeek},
  };
  for (const auto& c : cases) {
    const RecordingWriter w = request(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

// A script path of 248 bytes or more is still served.
TEST_F(ScriptHandlerWindowsTest, LongNamesAreServed) {
  const std::string name = std::string(240, 'l') + ".js";
  folder_.put("scripts\\" + name, "long");
  ASSERT_GE((folder_ / "scripts\\").size() + name.size(), 248u);
  const RecordingWriter w = request("/scripts/" + name);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "long");
}

}  // namespace
