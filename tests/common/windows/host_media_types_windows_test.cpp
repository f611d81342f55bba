// The host's media types on Windows: the registry's classes root. The test
// seeds entries of its own (a fresh Wine prefix has none for these names)
// and puts back what it found.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/host_media_types.h"
#include "serving/content_type.h"

namespace {

// A subkey of the classes root with the given "Content Type" (none for
// nullopt); removed again, or given back its old value, at the end.
class SeededKey {
 public:
  // Creates or opens the key with full access and throws if it cannot. For a key that already
  // existed, its old Content Type is saved so the destructor can put it back; then the value is
  // set to type, or removed for nullopt.
  SeededKey(const std::wstring& name, std::optional<std::wstring> type) : name_(name) {
    DWORD disposition = 0;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key_, &disposition) != ERROR_SUCCESS)
      throw std::runtime_error("cannot create a classes-root key");
    created_ = disposition == REG_CREATED_NEW_KEY;
    wchar_t old[512];
    DWORD bytes = sizeof old;
    // The read fails quietly, leaving old_ empty, when the value is absent or longer than the
    // 512-character buffer.
    if (!created_ && ::RegGetValueW(key_, nullptr, L"Content Type", RRF_RT_REG_SZ, nullptr, old,
                                    &bytes) == ERROR_SUCCESS)
      old_ = std::wstring(old);
    // The size is in bytes and includes the terminating NUL: "text/x-ss" is 9 characters, so 20
    // bytes.
    if (type) {
      ::RegSetValueExW(key_, L"Content Type", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(type->c_str()),
                       static_cast<DWORD>((type->size() + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteValueW(key_, L"Content Type");
    }
  }
  // Restores the saved value, or removes the value set on a key that was there before, then closes
  // the handle; a key created here is deleted only after that close.
  ~SeededKey() {
    if (old_) {
      ::RegSetValueExW(key_, L"Content Type", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(old_->c_str()),
                       static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
    } else if (!created_) {
      ::RegDeleteValueW(key_, L"Content Type");
    }
    ::RegCloseKey(key_);
    if (created_) ::RegDeleteKeyW(HKEY_CLASSES_ROOT, name_.c_str());
  }
  SeededKey(const SeededKey&) = delete;
  SeededKey& operator=(const SeededKey&) = delete;

 private:
  std::wstring name_;
  HKEY key_ = nullptr;
  bool created_ = false;
  std::optional<std::wstring> old_;
};

// Finds the first entry whose extension matches exactly, case included, or nullopt when none
// matches.
std::optional<std::string> found(const std::vector<common::HostMediaType>& entries,
                                 const std::string& ext) {
  for (const auto& [e, type] : entries)
    if (e == ext) return type;
  return std::nullopt;
}

TEST(HostMediaTypesWindows, DotKeysOfTheClassesRootWithTheirContentType) {
  SeededKey plain(L".sstxt", L"text/x-ss");
  SeededKey upper(L".SSUP", L"image/x-ss");
  // A dotted key with no Content Type gives no entry at all.
  SeededKey no_value(L".ssnone", std::nullopt);
  SeededKey not_dotted(L"ssnodot", L"text/x-nodot");
  SeededKey bad(L".ssbad", L"not a media type;");
  SeededKey js(L".js", L"text/plain");
  SeededKey json(L".json", L"application/x-ss-json");

  const std::vector<common::HostMediaType> entries = common::host_media_types();
  EXPECT_EQ(found(entries, ".sstxt"), "text/x-ss");
  EXPECT_EQ(found(entries, ".SSUP"), "image/x-ss");
  EXPECT_EQ(found(entries, ".ssnone"), std::nullopt);
  // Every entry the host gives is a dot followed by at least one character, so the undotted seeded
  // key never appears.
  for (const auto& [ext, type] : entries) {
    EXPECT_GE(ext.size(), 2u) << ext;
    EXPECT_EQ(ext[0], '.') << ext;
  }

  // The four host-entry rules over what the registry gave.
  const http::ExtensionTable table = http::ExtensionTable::build(entries);
  // A text type gains "; charset=utf-8"; the image type below does not.
  EXPECT_EQ(table.lookup(".sstxt"), "text/x-ss; charset=utf-8");
  EXPECT_EQ(table.lookup(".SSUP"), "image/x-ss");
  // Lookup ignores case: ".ssup" finds the entry the host gave as ".SSUP".
  EXPECT_EQ(table.lookup(".ssup"), "image/x-ss");
  // A value that is not a media type is dropped rather than served.
  EXPECT_EQ(table.lookup(".ssbad"), std::nullopt);
  EXPECT_EQ(table.lookup(".ssnodot"), std::nullopt);
  // The host's text/plain for .js is not used, while the host's own type for .json is kept.
  EXPECT_EQ(table.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(table.lookup(".json"), "application/x-ss-json");
}

// Entries come in the order the host enumerates the keys.
TEST(HostMediaTypesWindows, InTheHostsOrder) {
  SeededKey a(L".ssorder1", L"text/x-one");
  SeededKey b(L".ssorder2", L"text/x-two");
  std::vector<std::string> host_order;
  wchar_t name[256];
  // Walks the classes root by index until the call fails at the end; len is reset each round
  // because the call overwrites it with the name's length.
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    if (::RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::wstring n(name, len);
    // These names are ASCII, so copying wide characters into chars keeps them unchanged.
    if (n == L".ssorder1" || n == L".ssorder2") host_order.emplace_back(n.begin(), n.end());
  }
  std::vector<std::string> ours;
  for (const auto& [ext, type] : common::host_media_types())
    if (ext == ".ssorder1" || ext == ".ssorder2") ours.push_back(ext);
  ASSERT_EQ(host_order.size(), 2u);
  // Both seeded names must come back from host_media_types in the same relative order as the
  // registry enumerates them.
  EXPECT_EQ(ours, host_order);
}

}  // namespace
