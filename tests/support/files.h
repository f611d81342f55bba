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

// Changes a file made by file_of under its readers: writes bytes at an
// offset, or cuts it to a size.
void write_into(const common::FileRef& file, std::int64_t offset, std::string_view bytes);
void resize_file(const common::FileRef& file, std::int64_t size);

// The whole contents of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// The zone of local times, in the TZ form of "UTC0" or "CST-8".
void set_time_zone(const char* tz);

}  // namespace test_support
