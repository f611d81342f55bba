#pragma once

// Files for tests: a temporary folder that cleans up after itself, and open
// files with given contents.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/open_file.h"

namespace test_support {

// A fresh folder under the host's temporary folder, removed with everything in it when this goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of something inside the folder.
  std::string operator/(std::string_view relative) const;
  // Writes a file inside the folder (its folders made as needed) and sets
  // its modification time when one is given.
  void put(std::string_view relative, std::string_view content,
           std::optional<timespec> mtime = std::nullopt) const;

 private:
  std::string path_;
};

// An open file holding `content`, already removed from the file system and
// open for reading and writing, as the file response is given it.
common::FileRef file_of(std::string_view content);

// The whole contents of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

}  // namespace test_support
