/*
 * Builds the route table and serves until a stop or a failure, then turns the outcome into an exit
 * status. prepare runs before listen is called, so the folder, frozen route and banner come first
 * even when listening then fails.
 */
#include "app/startup.h"

#include "common/console.h"
#include "common/log_writer.h"
#include "script/script_folder.h"
#include "script/script_handler.h"

namespace app {

void prepare(http::RouteTable& routes) {
  script::ensure_script_folder(script::kScriptFolder);
  routes.register_route("/scripts/", script::ScriptHandler(script::kScriptFolder));
  routes.freeze();
  // One write; its result does not matter (standard output may be closed).
  common::write_standard_output(kBanner);
}

http::Handler route_through(http::RouteTable& routes) {
  // Captures routes by reference: the table must outlive the handler, as run_managed's local table
  // does for the whole serve.
  return [&routes](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
    routes.route_request(w, req, ctx);
  };
}

int run_managed(const std::function<http::ListenResult()>& listen, http::ServingStop& stop,
                const std::function<void()>& serving) {
  http::RouteTable routes;
  prepare(routes);
  http::ListenResult listening = listen();
  if (!listening.listener) {
    common::write_log_line(listening.error);
    return 1;
  }
  const http::ServeEnd end = http::serve_until_stopped(*listening.listener, route_through(routes),
                                                       common::write_log_line, {}, stop, serving);
  if (end.stopped) return 0;
  common::write_log_line(end.failure);
  return 1;
}

}  // namespace app
