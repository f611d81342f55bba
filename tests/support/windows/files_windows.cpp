/*
 * Windows forms of the test file helpers. Tests pass paths as UTF-8 and each call converts them to
 * wide strings before touching the file system. Temporary folders are named by process id and a
 * process-wide count and removed with all contents on destruction; temporary files are opened
 * delete-on-close and handed out as FileRef, which write_into and resize_file then change in
 * place.
 */
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "wide_text.h"

namespace test_support {

namespace {

// Counts folders made by this process, so each attempt gets a fresh name even when threads make
// folders at once.
std::atomic<unsigned> g_folders{0};

}  // namespace

TempFolder::TempFolder() {
  // Process id and a count: unique among concurrent test programs.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // A taken name makes create_directory return false and the next count is tried; a hundred misses
  // throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p =
        base / ("script_server_test." + std::to_string(::GetCurrentProcessId()) + "." +
                std::to_string(g_folders++));
    if (std::filesystem::create_directory(p)) {
      path_ = common::utf8_from_wide(p.wstring());
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws, for example while a file inside is still
  // open.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::operator/(std::string_view relative) const {
  // Joined with a backslash as given; relative is neither checked nor normalised.
  return path_ + "\\" + std::string(relative);
}

void TempFolder::put(std::string_view relative, std::string_view content,
                     std::optional<timespec> mtime) const {
  // Paths are UTF-8 text, as the server takes them; a narrow path would be
  // read in the host's code page instead.
  const std::filesystem::path file = common::wide_from_utf8(*this / relative);
  // Missing parent folders of a nested relative path are made first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  if (mtime) {
    // 100 ns units since 1601.
    const std::uint64_t units =
        static_cast<std::uint64_t>(mtime->tv_sec + 11'644'473'600LL) * 10'000'000u +
        static_cast<std::uint64_t>(mtime->tv_nsec / 100);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(units >> 32);
    HANDLE h =
        ::CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // Only the last-write time is set; creation and access times are passed as null and stay
    // unchanged.
    const bool ok = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, nullptr, &t);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) throw std::runtime_error("SetFileTime failed for " + file.string());
  }
}

common::FileRef file_of(std::string_view content) {
  wchar_t dir[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  // A unique number of 0 makes GetTempFileNameW pick the name and create the empty file, which
  // CREATE_ALWAYS below reopens.
  if (::GetTempPathW(MAX_PATH + 1, dir) == 0 || ::GetTempFileNameW(dir, L"ssf", 0, path) == 0)
    throw std::runtime_error("no temporary file name");
  // Gone from the file system once its last handle closes.
  HANDLE h = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("temporary file not created");
  DWORD written = 0;
  // Empty content skips WriteFile; a short write throws.
  if (!content.empty() &&
      (!::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
       written != content.size()))
    throw std::runtime_error("write failed");
  common::OpenFile::Info info;
  info.regular = true;
  info.size = static_cast<std::int64_t>(content.size());
  // info describes a regular file exactly as long as content.
  return common::FileRef(new common::OpenFile(h, info));
}

void write_into(const common::FileRef& file, std::int64_t offset, std::string_view bytes) {
  OVERLAPPED at{};
  // The 64-bit offset is split into OVERLAPPED halves for a positioned write; offset 4294967301
  // gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD written = 0;
  if (!::WriteFile(file->handle(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) ||
      written != bytes.size())
    throw std::runtime_error("write failed");
}

void resize_file(const common::FileRef& file, std::int64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  // Moves the file pointer to size and cuts or extends the file there; the pointer is left at
  // size.
  if (!::SetFilePointerEx(file->handle(), at, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(file->handle()))
    throw std::runtime_error("resize failed");
}

// Sets TZ for this process and has the C runtime reread it, so later local-time conversions follow
// tz.
void set_time_zone(const char* tz) {
  ::_putenv_s("TZ", tz);
  ::_tzset();
}

std::string slurp(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(std::filesystem::path(common::wide_from_utf8(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
