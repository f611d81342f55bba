// The script handler on Windows: the host's paths and file rules, seen
// through the replies.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "protocol/request.h"
#include "script/script_handler.h"
#include "support/files.h"
#include "support/recording_writer.h"

namespace {

using test_support::RecordingWriter;

const std::string kNotFound = "脚本未找到\n";
const std::string kCannotOpen = "无法打开文件\n";
const std::string kCannotSeek = "seeker can't seek\n";

class ScriptHandlerWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.put("scripts\\a.js", "A");
    folder_.put("scripts\\sub\\b.js", "B-in-sub");
    folder_.put("outside.js", "outside");
  }

  RecordingWriter request(const std::string& path) const {
    http::Request req;
    req.method = "GET";
    req.path = path;
    RecordingWriter w;
    handler_(w, req);
    return w;
  }

  test_support::TempFolder folder_;
  script::ScriptHandler handler_{folder_ / "scripts"};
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
      {"/scripts/b.js", 404, kNotFound},  // subfolders are never reached
      {"/scripts/outside.js", 404, kNotFound},
      {"/scripts/missing.js", 404, kNotFound},
      {"/scripts/a.js" + std::string(1, '\0'), 500, kCannotOpen},
      {"/scripts/bad\xff.js", 500, kCannotOpen},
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
