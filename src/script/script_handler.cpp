#include "script/script_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "serving/error_reply.h"
#include "serving/file_response.h"
#include "io/unique_fd.h"
#include "script/script_folder.h"
#include "script/script_name.h"

namespace script {
namespace {

// A path holding a NUL would be cut short by the C interfaces and name a
// different file, so such a path fails as an invalid argument instead.
bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

int stat_path(const std::string& path, struct stat* st) {
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::stat(path.c_str(), st);
}

// Opens for reading without waiting: a FIFO with no writer would otherwise
// hold the connection's thread in open(). The flag is never cleared: it has
// no effect on regular files, and anything else is refused before a read.
int open_for_reading(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

void handle_script_request(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET") {
    http::send_error_reply(w, "不支持的方法", 405);
    return;
  }

  const std::string name = script_name_from_path(req.path);
  const std::string path = script_path_for(name);

  // Only a missing entry answers here; any other failure is left to the open.
  struct stat st;
  if (stat_path(path, &st) != 0 && is_does_not_exist(errno)) {
    http::send_error_reply(w, "脚本未找到", 404);
    return;
  }

  http::UniqueFd fd(open_for_reading(path));
  if (!fd.valid()) {
    http::send_error_reply(w, "无法打开文件", 500);
    return;
  }

  // The opened handle, not the path, decides the time: the entry may have
  // been replaced since the status query.
  if (::fstat(fd.get(), &st) != 0) {
    http::send_error_reply(w, "无法获取文件信息", 500);
    return;
  }
  const http::Timestamp mod_time{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 static_cast<std::int32_t>(st.st_mtim.tv_nsec)};

  http::PosixFile file(fd.get(), S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size));
  http::send_file_response(w, req, name, mod_time, file);
}

}  // namespace script
