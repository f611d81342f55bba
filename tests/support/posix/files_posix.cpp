/*
 * The POSIX forms of the test file helpers. TempFolder makes a unique folder with mkdtemp and
 * removes it on destruction, and put writes files inside it. file_of gives an unlinked temporary
 * file wrapped as an OpenFile. write_into and resize_file change that file through its descriptor,
 * which its readers share.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempFolder::TempFolder() {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/script_server_test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code form of remove_all keeps a failed removal from throwing out of the destructor.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void TempFolder::put(std::string_view relative, std::string_view content,
                     std::optional<timespec> mtime) const {
  const std::filesystem::path file = *this / relative;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement. The write therefore
  // lands before utimensat sets the time, and cannot change it afterwards.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  if (mtime) {
    // The first entry is the access time and the second the modification time; both get the given
    // time.
    const timespec times[2] = {*mtime, *mtime};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
      throw std::runtime_error("utimensat failed for " + file.string());
  }
}

common::FileRef file_of(std::string_view content) {
  char path[] = "/tmp/script_server_file.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("write failed");
  common::OpenFile::Info info;
  info.regular = true;
  info.size = static_cast<std::int64_t>(content.size());
  // The OpenFile takes the descriptor. Its Info reports a regular file of exactly the bytes
  // written.
  return common::FileRef(new common::OpenFile(fd, info));
}

void write_into(const common::FileRef& file, std::int64_t offset, std::string_view bytes) {
  // pwrite writes at the given offset without moving the descriptor's file position.
  if (::pwrite(file->handle(), bytes.data(), bytes.size(), offset) !=
      static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("pwrite failed");
}

void resize_file(const common::FileRef& file, std::int64_t size) {
  if (::ftruncate(file->handle(), size) != 0) throw std::runtime_error("ftruncate failed");
}

void set_time_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // If the file cannot be opened, nothing is copied and the result is "".
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
