#include <windows.h>

#include "common/host_faults.h"
#include "common/open_file.h"
#include "common/windows/host_path.h"

namespace common {

namespace {

// Seconds and nanoseconds since 1970 from 100 ns units since 1601.
void set_mtime(const FILETIME& t, OpenFile::Info& info) {
  constexpr std::int64_t kUnitsPerSecond = 10'000'000;
  constexpr std::int64_t kEpochDifference = 11'644'473'600LL;  // seconds, 1601 to 1970
  const std::int64_t units = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  std::int64_t sec = units / kUnitsPerSecond;
  std::int64_t rest = units % kUnitsPerSecond;
  info.mtime_sec = sec - kEpochDifference;
  info.mtime_nsec = static_cast<std::int32_t>(rest * 100);
}

// The host calls below, each of which the fault seam may fail (or cut
// short, or make report another size) in test and fuzz builds.
[[maybe_unused]] bool fails_by_fault(faults::Call call) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(call);
    if (!f.fails()) return false;
    ::SetLastError(static_cast<DWORD>(f.error));
    return true;
  }
  return false;
}

BOOL read_file(HANDLE file, char* buf, DWORD want, DWORD* got, OVERLAPPED* at) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::read);
    if (f.fails()) {
      ::SetLastError(static_cast<DWORD>(f.error));
      return FALSE;
    }
    want = f.shorten(want);
    if (want == 0) {
      *got = 0;  // the end of the file
      return TRUE;
    }
  }
  return ::ReadFile(file, buf, want, got, at);
}

HANDLE create_file(const wchar_t* path) {
  if constexpr (faults::kBuilt) {
    if (fails_by_fault(faults::Call::open)) return INVALID_HANDLE_VALUE;
  }
  // Others may go on reading and writing the script, not delete or rename
  // it; backup semantics let a folder be opened like a file.
  return ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

BOOL examine(HANDLE file, BY_HANDLE_FILE_INFORMATION* st) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::examine);
    if (f.fails()) {
      ::SetLastError(static_cast<DWORD>(f.error));
      return FALSE;
    }
    const BOOL r = ::GetFileInformationByHandle(file, st);
    if (r && f.kind == faults::Fault::Kind::resize) {
      // The file as it is a moment later: grown, or shrunk (never below 0).
      const auto size = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(st->nFileSizeHigh) << 32) | st->nFileSizeLow);
      const auto now = static_cast<std::uint64_t>(size + f.amount < 0 ? 0 : size + f.amount);
      st->nFileSizeHigh = static_cast<DWORD>(now >> 32);
      st->nFileSizeLow = static_cast<DWORD>(now & 0xFFFFFFFFu);
    }
    return r;
  }
  return ::GetFileInformationByHandle(file, st);
}

}  // namespace

void close_native_file(NativeFile file) {
  ::CloseHandle(file);
}

std::int64_t read_at(NativeFile file, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    // Each read names its offset, so readers of one handle never race on a
    // shared file position.
    OVERLAPPED at{};
    const auto from = static_cast<std::uint64_t>(offset) + got;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const std::size_t left = n - got;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD r = 0;
    if (!read_file(file, buf + got, want, &r, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      if (got == 0) return -1;
      break;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<std::int64_t>(got);
}

std::int64_t size_at_end(NativeFile file) {
  LARGE_INTEGER end{};
  if constexpr (faults::kBuilt) {
    if (fails_by_fault(faults::Call::measure)) return -1;
  }
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) return -1;
  return static_cast<std::int64_t>(end.QuadPart);
}

OpenResult open_file(const std::string& path, FileSpares* spares) {
  using Failure = OpenResult::Failure;
  if (path.find('\0') != std::string::npos) {
    return {FileRef(), Failure::open, ERROR_INVALID_PARAMETER};
  }
  const std::optional<std::wstring> host = host_path(path);
  if (!host) return {FileRef(), Failure::open, ERROR_INVALID_NAME};
  HANDLE h = create_file(host->c_str());
  if (h == INVALID_HANDLE_VALUE)
    return {FileRef(), Failure::open, static_cast<int>(::GetLastError())};
  BY_HANDLE_FILE_INFORMATION st;
  if (!examine(h, &st)) {
    const int err = static_cast<int>(::GetLastError());
    ::CloseHandle(h);
    return {FileRef(), Failure::examine, err};
  }
  OpenFile::Info info;
  // Folders and devices (CON, NUL, ...) are no regular files.
  info.regular =
      (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(h) == FILE_TYPE_DISK;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(st.nFileSizeHigh) << 32) |
                                        st.nFileSizeLow);
  set_mtime(st.ftLastWriteTime, info);
  return {FileRef(OpenFile::make(h, info, spares)), Failure::none, 0};
}

}  // namespace common
