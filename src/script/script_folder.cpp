#include "script/script_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace script {

bool is_does_not_exist(int err) {
  return err == ENOENT || err == ENOTDIR;
}

void ensure_script_folder(const char* path) {
  struct stat st;
  if (::stat(path, &st) == 0) return;
  if (is_does_not_exist(errno)) ::mkdir(path, 0777);
}

}  // namespace script
