// Opening scripts on Windows: sharing, folders, what the handle reports, and
// the paths handed to the host.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/open_file.h"
#include "common/windows/host_path.h"
#include "support/files.h"

namespace {

std::wstring wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Others may go on reading and writing an open script, but not delete it.
TEST(OpenFileWindows, SharesReadingAndWritingNotDeleting) {
  test_support::TempFolder dir;
  dir.put("a.js", "0123456789");
  const std::string path = dir / "a.js";
  const common::OpenResult r = common::open_file(path);
  ASSERT_TRUE(r.file) << r.error;

  EXPECT_FALSE(::DeleteFileA(path.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  HANDLE writer =
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << ::GetLastError();
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  HANDLE exclusive =
      ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (exclusive != INVALID_HANDLE_VALUE) ::CloseHandle(exclusive);
}

// Size and last-write time come from the open handle, the time to 100 ns.
TEST(OpenFileWindows, SizeAndTimeFromTheHandle) {
  test_support::TempFolder dir;
  // 2025-02-03 09:05:07 UTC and 1,234,567 units of 100 ns.
  dir.put("t.js", std::string(70000, 't'), timespec{1738573507, 123456700});
  const common::OpenResult r = common::open_file(dir / "t.js");
  ASSERT_TRUE(r.file) << r.error;
  const common::OpenFile::Info& info = r.file->info();
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 70000);
  EXPECT_EQ(info.mtime_sec, 1738573507);
  EXPECT_EQ(info.mtime_nsec, 123456700);
  EXPECT_EQ(common::size_at_end(r.file->handle()), 70000);

  char buf[8];
  EXPECT_EQ(common::read_at(r.file->handle(), buf, sizeof buf, 69996), 4);
  EXPECT_EQ(common::read_at(r.file->handle(), buf, sizeof buf, 70000), 0);
  EXPECT_EQ(common::read_at(r.file->handle(), buf, sizeof buf, 1 << 20), 0);
}

// A folder opens (backup semantics) and is no regular file.
TEST(OpenFileWindows, FoldersOpenAsNoRegularFile) {
  test_support::TempFolder dir;
  dir.put("sub\\x.js", "x");
  const common::OpenResult r = common::open_file(dir / "sub");
  ASSERT_TRUE(r.file) << r.error;
  EXPECT_FALSE(r.file->info().regular);
}

// The extended-length rule as a function; under Wine a long path opens
// either way, so only the function can show the form.
TEST(HostPathWindows, ExtendedLengthForm) {
  const struct {
    std::wstring full, extended;
  } cases[] = {
      {L"C:\\app\\scripts\\a.js", L"\\\\?\\C:\\app\\scripts\\a.js"},
      {L"\\\\server\\share\\scripts\\a.js", L"\\\\?\\UNC\\server\\share\\scripts\\a.js"},
      {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
      {L"\\\\.\\device", L"\\\\.\\device"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::extended_length_form(c.full), c.extended);
}

// Below 248 bytes the path goes as given; from 248 bytes on it is made full
// and extended. Bytes count, not characters: 124 two-byte characters reach it.
TEST(HostPathWindows, LongPathsFrom248Bytes) {
  const std::string short_path = "scripts\\" + std::string(239, 'a');  // 247 bytes
  ASSERT_EQ(short_path.size(), 247u);
  EXPECT_EQ(common::host_path(short_path), wide(short_path));

  const std::string long_path = short_path + "b";
  wchar_t cwd[MAX_PATH + 1];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  ASSERT_GT(n, 0u);
  std::wstring base(cwd, n);
  if (base.back() != L'\\') base += L'\\';
  EXPECT_EQ(common::host_path(long_path), L"\\\\?\\" + base + wide(long_path));

  std::string two_byte = "scripts\\";
  while (two_byte.size() < 248) two_byte += "\xc3\xa9";  // é
  const std::optional<std::wstring> got = common::host_path(two_byte);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind(L"\\\\?\\", 0), 0u);
}

// A script below a long folder path opens through its extended form.
TEST(HostPathWindows, LongPathsOpen) {
  test_support::TempFolder dir;
  const std::string name = std::string(100, 'n');
  const std::string relative = name + "\\" + name + "\\" + name + ".js";
  dir.put(relative, "deep");
  const std::string path = dir / relative;
  ASSERT_GE(path.size(), common::kExtendedLengthFrom);
  const common::OpenResult r = common::open_file(path);
  ASSERT_TRUE(r.file) << r.error;
  char buf[8];
  EXPECT_EQ(common::read_at(r.file->handle(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "deep");
}

}  // namespace
