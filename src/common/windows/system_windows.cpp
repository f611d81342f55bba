// The Windows side of system errors, the file system, console text,
// randomness and process settings.

// Before <windows.h>, which would bring in the older socket header.
#include <winsock2.h>
// After <winsock2.h>.
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <bcrypt.h>

#include <string>

#include "common/console.h"
#include "common/file_system.h"
#include "common/random.h"
#include "common/system_error.h"
#include "common/windows/host_path.h"
#include "common/windows/wide_text.h"

namespace common {

const int kErrorInvalidArgument = ERROR_NEGATIVE_SEEK;
const int kErrorNotSeekable = ERROR_SEEK_ON_DEVICE;
const char kPathSeparator = '\\';

int last_system_error() {
  return static_cast<int>(::GetLastError());
}

namespace {

// The host's text in one language; empty when it has none there.
std::wstring host_text(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring out = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  return out;
}

}  // namespace

std::string system_message(int code) {
  const auto c = static_cast<DWORD>(code);
  std::wstring text = host_text(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = host_text(c, 0);  // the host's default language
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  if (text.empty()) return "winapi error #" + std::to_string(c);
  return utf8_from_wide(text);
}

bool is_does_not_exist(int code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

int query_status(const char* path) {
  const std::optional<std::wstring> host = host_path(path);
  if (!host) return ERROR_INVALID_NAME;
  // Opening follows links, as a status query should (the attributes of a
  // path would be the link's own); backup semantics admit folders.
  HANDLE h = ::CreateFileW(host->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  ::CloseHandle(h);
  return 0;
}

int create_folder(const char* path) {
  const std::optional<std::wstring> host = host_path(path);
  if (!host) return ERROR_INVALID_NAME;
  // No security description: the folder inherits the default of its parent.
  return ::CreateDirectoryW(host->c_str(), nullptr) ? 0 : static_cast<int>(::GetLastError());
}

namespace {

void write_text(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console window shows UTF-16 under any code page.
    const std::wstring shown = wide_from_utf8(text);
    const wchar_t* p = shown.data();
    std::size_t left = shown.size();
    while (left > 0) {
      DWORD done = 0;
      const DWORD want = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
      if (!::WriteConsoleW(h, p, want, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  // A file or pipe gets the UTF-8 bytes unchanged.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    if (!::WriteFile(h, p, want, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace

void write_standard_output(std::string_view text) {
  write_text(STD_OUTPUT_HANDLE, text);
}

void write_standard_error(std::string_view text) {
  write_text(STD_ERROR_HANDLE, text);
}

std::tm local_time(std::time_t when) {
  std::tm tm{};
  localtime_s(&tm, &when);
  return tm;
}

void prepare_process() {
  // Sockets, once for the process. Ctrl+C, Ctrl+Break and closing the
  // console keep the host's default, which ends the process at once.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}

bool fill_random(unsigned char* buf, std::size_t len) {
  while (len > 0) {
    const ULONG piece = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    buf += piece;
    len -= piece;
  }
  return true;
}

}  // namespace common
