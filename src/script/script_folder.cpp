/*
 * Creates the script folder only when a status query says nothing exists at its path.
 */
#include "script/script_folder.h"

#include "common/file_system.h"
#include "common/system_error.h"

namespace script {

void ensure_script_folder(const char* path) {
  const int err = common::query_status(path);
  if (err != 0 && common::is_does_not_exist(err)) common::create_folder(path);
}

}  // namespace script
