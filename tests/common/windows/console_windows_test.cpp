// Console text on Windows: UTF-16 through the console's wide output on a
// console, the UTF-8 bytes unchanged to a pipe or a file.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/console.h"
#include "common/log_writer.h"
#include "support/files.h"

namespace {

const std::string kBanner = "服务器已启动，监听端口: 18123\n";

// Points one standard handle elsewhere for the life of this object.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), old_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, old_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE old_;
};

std::string drain(HANDLE read_end) {
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

TEST(ConsoleWindows, PipesGetTheUtf8BytesUnchanged) {
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
    {
      StdHandleSwap swap(which, w);
      if (which == STD_OUTPUT_HANDLE) {
        common::write_standard_output(kBanner);
        common::write_standard_output("\xff raw\n");  // not UTF-8: still as it is
      } else {
        common::write_log_line("日志 line");
      }
    }
    ::CloseHandle(w);
    const std::string got = drain(r);
    ::CloseHandle(r);
    if (which == STD_OUTPUT_HANDLE) {
      // 41 bytes, a bare line feed, no byte-order mark.
      EXPECT_EQ(got, kBanner + "\xff raw\n");
      EXPECT_EQ(kBanner.size(), 41u);
    } else {
      ASSERT_GE(got.size(), 20u);
      EXPECT_EQ(got.substr(20), "日志 line\n");
    }
  }
}

TEST(ConsoleWindows, FilesGetTheUtf8BytesUnchanged) {
  test_support::TempFolder dir;
  const std::string path = dir / "out.txt";
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, f);
    common::write_standard_output(kBanner);
  }
  ::CloseHandle(f);
  EXPECT_EQ(test_support::slurp(path), kBanner);
}

// A console shows the text as its UTF-16 characters, whatever its code page:
// the characters are read back from a screen buffer of the process's console
// (under Wine the test runs in a terminal, which gives it one).
TEST(ConsoleWindows, ConsolesGetUtf16Characters) {
  ASSERT_NE(::GetConsoleWindow(), nullptr) << "the test needs a console";
  ::SetConsoleOutputCP(437);  // a code page without these characters
  HANDLE screen =
      ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, screen);
    common::write_standard_output(kBanner);
  }
  wchar_t shown[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown, 18, COORD{0, 0}, &n));
  ::CloseHandle(screen);
  EXPECT_EQ(std::wstring(shown, n), L"服务器已启动，监听端口: 18123");
}

}  // namespace
