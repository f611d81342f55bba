/*
 * Turns UTF-8 paths into the UTF-16 paths the host takes. host_path converts them, and from
 * kExtendedLengthFrom bytes on asks GetFullPathNameW twice (first for the size, then for the path)
 * before extended_length_form prefixes the result.
 */
#include <windows.h>

#include "common/windows/host_path.h"
#include "common/windows/wide_text.h"

namespace common {

std::wstring extended_length_form(std::wstring_view full_path) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // Two separators of either kind, then '?' or '.', then a separator: "\\?\C:\x" and "//./pipe"
  // pass through unchanged.
  const bool device_or_extended = full_path.size() >= 4 && sep(full_path[0]) && sep(full_path[1]) &&
                                  (full_path[2] == L'?' || full_path[2] == L'.') &&
                                  sep(full_path[3]);
  if (device_or_extended) return std::wstring(full_path);
  // "\\srv\share\f" becomes "\\?\UNC\srv\share\f", with the two leading separators dropped.
  if (full_path.size() >= 2 && sep(full_path[0]) && sep(full_path[1])) {
    std::wstring out = L"\\\\?\\UNC\\";
    out.append(full_path.substr(2));
    return out;
  }
  std::wstring out = L"\\\\?\\";
  out.append(full_path);
  return out;
}

std::optional<std::wstring> host_path(std::string_view utf8_path) {
  std::wstring wide = wide_from_utf8(utf8_path);
  if (utf8_path.size() < kExtendedLengthFrom) return wide;
  // The extended form is taken literally by the host, so the relative path
  // is made full first (which also turns '/' into '\').
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::nullopt;
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  // need counts the terminating NUL, so a fill that fits returns less; anything at or above need
  // is refused.
  if (got == 0 || got >= need) return std::nullopt;
  full.resize(got);
  return extended_length_form(full);
}

}  // namespace common
