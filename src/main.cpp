// Start-up: the script folder, the one route, the banner, the listener, and
// the fatal log line when serving ends.

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/failure.h"
#include "common/log_writer.h"
#include "io/server.h"
#include "script/script_folder.h"
#include "script/script_handler.h"
#include "serving/router.h"

namespace {

constexpr std::string_view kPort = "18123";
constexpr std::string_view kBanner = "服务器已启动，监听端口: 18123\n";

[[noreturn]] void fail(std::string_view text) {
  common::write_log_line(text);
  std::_Exit(1);
}

}  // namespace

int main() {
  common::prepare_process();
  // What a failure's trace needs is loaded now, while memory is plentiful.
  common::prepare_traces();
  script::ensure_script_folder(script::kScriptFolder);
  http::RouteTable routes;
  routes.register_route("/scripts/", script::ScriptHandler(script::kScriptFolder));
  routes.freeze();

  // One write; its result does not matter (standard output may be closed).
  common::write_standard_output(kBanner);

  http::ListenResult listening = http::open_listener(kPort);
  if (!listening.listener) fail(listening.error);
  fail(http::serve_connections(
      *listening.listener,
      [&routes](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
        routes.route_request(w, req, ctx);
      },
      common::write_log_line));
}
