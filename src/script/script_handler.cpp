#include "script/script_handler.h"

#include <string>

#include "common/file_system.h"
#include "common/open_file.h"
#include "common/system_error.h"
#include "script/script_name.h"
#include "serving/error_reply.h"
#include "serving/file_response.h"

namespace script {
namespace {

constexpr std::size_t kKeptPathRoom = 4096;

}  // namespace

void ScriptHandler::operator()(http::ResponseWriter& w, http::Request& req,
                               http::LoopContext& ctx) const {
  if (req.method != "GET") {
    http::send_error_reply(w, "不支持的方法", 405);
    return;
  }

  const std::string name = script_name_from_path(req.path);
  // The path is built where the loop's last one was: no allocation for most
  // names, and the room of a very long one is not kept.
  std::string& path = ctx.scratch;
  if (path.capacity() > kKeptPathRoom) std::string().swap(path);
  script_path_for(folder_, name, common::kPathSeparator, path);

  // The status query is folded into the open: a missing entry fails the open
  // the same way (404), and every other failure of either is the open's
  // (500). Requests handled in the same pass of the loop share one open file.
  common::OpenResult opened = ctx.files.open(path);
  switch (opened.failure) {
    case common::OpenResult::Failure::none:
      break;
    case common::OpenResult::Failure::open:
      if (common::is_does_not_exist(opened.error)) {
        http::send_error_reply(w, "脚本未找到", 404);
      } else {
        http::send_error_reply(w, "无法打开文件", 500);
      }
      return;
    case common::OpenResult::Failure::examine:
      http::send_error_reply(w, "无法获取文件信息", 500);
      return;
  }

  const common::OpenFile::Info& info = opened.file->info();
  const http::Timestamp mod_time{info.mtime_sec, info.mtime_nsec};
  http::SeekableOpenFile file(std::move(opened.file));
  http::send_file_response(w, req, name, mod_time, file, ctx.last_modified);
}

}  // namespace script
