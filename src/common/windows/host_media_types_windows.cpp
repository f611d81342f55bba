#include <windows.h>

#include <optional>
#include <string>

#include "common/host_media_types.h"
#include "common/windows/wide_text.h"

namespace common {

namespace {

// The "Content Type" string of one subkey, or nothing.
std::optional<std::wstring> content_type_of(const wchar_t* subkey) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::wstring> out;
  DWORD bytes = 0;
  if (::RegGetValueW(key, nullptr, L"Content Type", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
          ERROR_SUCCESS &&
      bytes >= sizeof(wchar_t)) {
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(key, nullptr, L"Content Type", RRF_RT_REG_SZ, nullptr, value.data(),
                       &bytes) == ERROR_SUCCESS) {
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      out = std::move(value);
    }
  }
  ::RegCloseKey(key);
  return out;
}

}  // namespace

// Every subkey of the classes root whose name has at least two characters and
// begins with a dot, in the order the registry lists them.
std::vector<HostMediaType> host_media_types() {
  std::vector<HostMediaType> out;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    const LSTATUS r =
        ::RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return {};  // the names cannot be listed
    if (len < 2 || name[0] != L'.') continue;
    const std::optional<std::wstring> type = content_type_of(name);
    if (!type) continue;
    out.emplace_back(utf8_from_wide(std::wstring_view(name, len)), utf8_from_wide(*type));
  }
  return out;
}

}  // namespace common
