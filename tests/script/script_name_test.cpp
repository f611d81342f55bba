#include "script/script_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The script path in a fresh string (the handler reuses one).
std::string path_for(std::string_view folder, std::string_view name, char separator) {
  std::string out;
  script::script_path_for(folder, name, separator, out);
  return out;
}

// Decoded request paths as they reach the script handler, and the script
// paths they give with a slash and with a backslash as the host's separator.
TEST(ScriptName, FromRequestPathsToScriptPaths) {
  struct Case {
    std::string decoded_path;
    std::string name;
    std::string path;
    std::string backslash_path;
  };
  const Case cases[] = {
      {"/scripts/a.js", "a.js", "scripts/a.js", "scripts\\a.js"},
      {"/scripts/sub/a.js", "a.js", "scripts/a.js", "scripts\\a.js"},
      {"/scripts/", "scripts", "scripts/scripts", "scripts\\scripts"},
      {"/scripts/\\", "scripts", "scripts/scripts", "scripts\\scripts"},
      {"/scripts/a\\b.js", "b.js", "scripts/b.js", "scripts\\b.js"},
      {"/scripts/a/b.js", "b.js", "scripts/b.js", "scripts\\b.js"},
      {"/scripts/..\\..\\x.txt", "x.txt", "scripts/x.txt", "scripts\\x.txt"},
      {"/scripts/a.js/", "a.js", "scripts/a.js", "scripts\\a.js"},
      {"/scripts/a.js//\\/", "a.js", "scripts/a.js", "scripts\\a.js"},
      {"/scripts/.", ".", "scripts", "scripts"},
      {"/scripts/..", "..", ".", "."},
      {"/scripts/..\\", "..", ".", "."},
      {"/scripts/...", "...", "scripts/...", "scripts\\..."},
      {"/scripts/C:a.js", "C:a.js", "scripts/C:a.js", "scripts\\C:a.js"},
      {"/scripts/a.js\0"s, "a.js\0"s, "scripts/a.js\0"s, "scripts\\a.js\0"s},
      {"/scripts/a\0b/c\0"s, "c\0"s, "scripts/c\0"s, "scripts\\c\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded_path);
    const std::string name = script::script_name_from_path(c.decoded_path);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(path_for("scripts", name, '/'), c.path);
    EXPECT_EQ(path_for("scripts", name, '\\'), c.backslash_path);
  }
}

// Another folder: "." is the folder, ".." its parent, lexically.
TEST(ScriptName, PathsInAnyFolder) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"/srv/app/scripts", "a.js", "/srv/app/scripts/a.js"},
      {"/srv/app/scripts/", "a.js", "/srv/app/scripts/a.js"},
      {"/srv/app/scripts", ".", "/srv/app/scripts"},
      {"/srv/app/scripts", "..", "/srv/app"},
      {"/scripts", "..", "/"},
      {"lib/scripts", "..", "lib"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_for(c.folder, c.name, '/'), c.path) << c.folder << " " << c.name;
}

// With a backslash as the host's separator both kinds separate folders.
TEST(ScriptName, PathsInAnyFolderWithBackslashes) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"C:\\app\\scripts", "a.js", "C:\\app\\scripts\\a.js"},
      {"C:\\app\\scripts\\", "a.js", "C:\\app\\scripts\\a.js"},
      {"C:\\app\\scripts", ".", "C:\\app\\scripts"},
      {"C:\\app\\scripts", "..", "C:\\app"},
      {"C:/app/scripts", "..", "C:/app"},
      {"lib\\scripts", "..", "lib"},
      {"\\scripts", "..", "\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_for(c.folder, c.name, '\\'), c.path) << c.folder << " " << c.name;
}

// Paths the handler never sees, where the front of the path is a volume.
TEST(ScriptName, VolumePrefixesAndEmptyRemainders) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "\\"},
      {"\\\\//", "\\"},
      {"a.js", "a.js"},
      {"C:a.js", "a.js"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"C:\\dir\\a.js", "a.js"},
      {"/:x", "x"},  // the first byte of a two-byte volume may be anything
      {"\\\\server\\share", "\\"},
      {"//server/share/", "\\"},
      {"\\\\server\\share\\a.js", "a.js"},
      {"\\\\server", "\\"},
      {"\\\\?\\C:", "\\"},
      {"\\\\?\\C:\\a.js", "a.js"},
      {"\\\\.\\pipe", "\\"},
      {"\\??\\C:", "\\"},
      {"\\??", "\\"},
      {"\\??x", "??x"},  // "??" not followed by a separator is no prefix
      {"\\\\?\\UNC\\server\\share", "\\"},
      {"\\\\?\\UNC\\server\\share\\a.js", "a.js"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(script::script_name_from_path(c.path), c.name) << "path: " << c.path;
}

}  // namespace
