// Start-up: the script folder, the one route, the banner, the listener, and
// the fatal log line when serving ends. Under a service manager the same
// start-up runs as its service (app/service.h).

#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/service.h"
#include "app/startup.h"
#include "common/console.h"
#include "common/failure.h"
#include "common/log_writer.h"
#include "io/server.h"
#include "serving/router.h"

namespace {

[[noreturn]] void fail(std::string_view text) {
  common::write_log_line(text);
  std::_Exit(1);
}

}  // namespace

int main() {
  common::prepare_process();
  // What a failure's trace needs is loaded now, while memory is plentiful.
  common::prepare_traces();
  if (const std::optional<int> status = app::run_as_service()) return *status;

  http::RouteTable routes;
  app::prepare(routes);
  http::ListenResult listening = http::open_listener(app::kPort);
  if (!listening.listener) fail(listening.error);
  fail(http::serve_connections(*listening.listener, app::route_through(routes),
                               common::write_log_line));
}
