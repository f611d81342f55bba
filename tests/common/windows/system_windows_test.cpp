// System errors, their texts and the script folder on Windows.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/file_system.h"
#include "common/open_file.h"
#include "common/random.h"
#include "common/system_error.h"
#include "common/windows/wide_text.h"
#include "script/script_folder.h"
#include "support/files.h"

namespace {

// The classification is tested as a function: under Wine a missing network
// path gives 3, so 53 cannot be produced there.
TEST(SystemErrorWindows, DoesNotExistIsCodes2And3And53Only) {
  const struct {
    int code;
    bool missing;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, true},     {ERROR_PATH_NOT_FOUND, true},
      {ERROR_BAD_NETPATH, true},        {ERROR_ACCESS_DENIED, false},
      {ERROR_SHARING_VIOLATION, false}, {ERROR_INVALID_PARAMETER, false},
      {ERROR_INVALID_NAME, false},      {ERROR_BAD_NET_NAME, false},
      {ERROR_DIRECTORY, false},         {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_does_not_exist(c.code), c.missing) << c.code;
}

// What the host really reports for missing things counts as does-not-exist,
// also for a name that is not UTF-8 (read as U+FFFD); a NUL in the path
// does not.
TEST(SystemErrorWindows, HostFailuresOfMissingFilesAndFolders) {
  test_support::TempFolder dir;
  dir.put("file.txt", "x");
  const struct {
    std::string path;
    bool missing;
  } cases[] = {
      {dir / "absent.txt", true},
      {dir / "no-folder\\absent.txt", true},
      {dir / "file.txt\\below", true},  // a file used as a folder: 3
      {dir / "a.txt" + std::string(1, '\0'), false},
      {dir / "bad\xff.txt", true},
  };
  for (const auto& c : cases) {
    const common::OpenResult r = common::open_file(c.path);
    ASSERT_FALSE(r.file) << c.path;
    EXPECT_EQ(common::is_does_not_exist(r.error), c.missing) << c.path << ": " << r.error;
    // A C string cannot carry the NUL; start-up only ever queries "scripts".
    if (c.path.find('\0') == std::string::npos) {
      EXPECT_EQ(common::is_does_not_exist(common::query_status(c.path.c_str())), c.missing)
          << c.path;
    }
  }
}

// The host's own text in US English where it has one (under Wine its texts
// differ from Windows', so the expected text is asked of the host here).
std::string host_text_us_english(DWORD code) {
  wchar_t buf[1024];
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 1024, nullptr);
  return common::utf8_from_wide(std::wstring_view(buf, n));
}

TEST(SystemErrorWindows, MessagesAreTheHostsWithoutLineEnds) {
  for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                           DWORD{ERROR_SHARING_VIOLATION}, static_cast<DWORD>(WSAEADDRINUSE)}) {
    const std::string got = common::system_message(static_cast<int>(code));
    std::string want = host_text_us_english(code);
    if (want.empty()) {  // Wine has no text for 10048
      EXPECT_EQ(got, "winapi error #" + std::to_string(code));
      continue;
    }
    ASSERT_TRUE(want.back() == '\n') << "the host's text ends with a line end: " << want;
    while (!want.empty() && (want.back() == '\r' || want.back() == '\n')) want.pop_back();
    EXPECT_EQ(got, want) << code;
    EXPECT_NE(got.back(), '\n');
    EXPECT_NE(got.back(), '\r');
  }
}

TEST(SystemErrorWindows, CodesWithoutTextAreNamedByNumber) {
  // No host has texts for these.
  for (const DWORD code : {0x3FFFFF00u, 0x20001234u}) {
    ASSERT_TRUE(host_text_us_english(code).empty()) << code;
    EXPECT_EQ(common::system_message(static_cast<int>(code)),
              "winapi error #" + std::to_string(code));
  }
}

// Start-up's folder: made when missing, a plain file of that name left as
// it is; the folder is made without a security description, so it takes
// what its parent passes on.
TEST(ScriptFolderWindows, CreatedWhenMissingAndNothingReplaced) {
  test_support::TempFolder dir;
  const std::string folder = dir / "scripts";
  script::ensure_script_folder(folder.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  script::ensure_script_folder(folder.c_str());  // already there: untouched
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  dir.put("plain", "keep");
  const std::string plain = dir / "plain";
  script::ensure_script_folder(plain.c_str());
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
  EXPECT_EQ(test_support::slurp(plain), "keep");

  // A folder whose parent is missing is not created, and nothing fails.
  const std::string deep = dir / "missing\\scripts";
  script::ensure_script_folder(deep.c_str());
  EXPECT_FALSE(std::filesystem::exists(deep));
  EXPECT_EQ(common::create_folder(deep.c_str()), ERROR_PATH_NOT_FOUND);
}

TEST(RandomWindows, FillsFromTheHostsSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    unsigned char buf[32] = {};
    ASSERT_TRUE(common::fill_random(buf, sizeof buf));
    seen.emplace(reinterpret_cast<const char*>(buf), sizeof buf);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
