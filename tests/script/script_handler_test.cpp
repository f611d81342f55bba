/*
 * Drives the script handler through the shared fixture for behaviour that needs no host-specific
 * calls: which methods are refused, and which headers a served script carries. Each request builds
 * its own writer and context, so looped cases never see one another's replies.
 */
#include "script/script_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "script/script_handler_fixture.h"

namespace {

using script_test::RecordingWriter;
using script_test::ScriptHandlerTest;

// Only the exact uppercase GET passes. HEAD and lowercase get are refused like any other method.
TEST_F(ScriptHandlerTest, OnlyExactGetIsAccepted) {
  write_file("scripts/a.js", "A");
  struct Case {
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"HEAD", "/scripts/a.js"},
      {"get", "/scripts/a.js"},
      {"OPTIONS", "/scripts/a.js"},
      {"POST", "/scripts/missing.js"},  // the method is judged before the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w = request(c.method, c.path);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, "不支持的方法\n");
    // The 405 reply names no allowed methods and carries no file time.
    EXPECT_FALSE(w.sent_header.has("Allow"));
    EXPECT_FALSE(w.sent_header.has("Last-Modified"));
  }
}

TEST_F(ScriptHandlerTest, SendsTheOpenedFilesTimeAndSize) {
  struct Case {
    timespec mtime;
    const char* last_modified;  // null: none is sent
  };
  // A modification time of zero seconds sends no Last-Modified header at all.
  const Case cases[] = {
      // The fraction is dropped, never rounded up.
      {{1700000000, 900000000}, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {{0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime.tv_sec);
    // The same file is rewritten on each pass with the case's time, so the second pass serves the
    // zero time.
    folder_.put("scripts/app.js", "console.log(1);\n", c.mtime);

    RecordingWriter w = request("GET", "/scripts/app.js");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "console.log(1);\n");
    EXPECT_EQ(w.sent_header.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(w.sent_header.get("Accept-Ranges"), "bytes");
    // 16 is the byte count of the script text, newline included.
    EXPECT_EQ(w.sent_header.get("Content-Length"), "16");
    if (c.last_modified) {
      EXPECT_EQ(w.sent_header.get("Last-Modified"), c.last_modified);
    } else {
      EXPECT_FALSE(w.sent_header.has("Last-Modified"));
    }
  }
}

}  // namespace
