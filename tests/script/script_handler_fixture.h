#pragma once

// The script handler over a fresh folder holding an empty script folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocol/request.h"
#include "script/script_handler.h"
#include "support/error_texts.h"
#include "support/files.h"
#include "support/recording_writer.h"

namespace script_test {

using test_support::kCannotOpen;
using test_support::kCannotSeek;
using test_support::kNoScript;
using test_support::RecordingWriter;

// Runs each test over a fresh folder holding an empty script folder; the
// handler serves that script folder.
class ScriptHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::create_directory(at("scripts"))); }

  // A path inside the test's folder.
  std::string at(const std::string& relative) const { return folder_ / relative; }
  void write_file(const std::string& path, const std::string& content) const {
    folder_.put(path, content);
  }

  RecordingWriter request(const std::string& method, const std::string& path) const {
    http::Request req;
    req.method = method;
    req.path = path;
    RecordingWriter w;
    // A context of its own: no file is shared with another request.
    http::LoopContext ctx;
    handler_(w, req, ctx);
    return w;
  }

  test_support::TempFolder folder_;
  script::ScriptHandler handler_{folder_ / "scripts"};
};

}  // namespace script_test
