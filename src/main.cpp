// Start-up: the script folder, the one route, the banner, the listener, and
// the fatal log line when serving ends.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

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
  // Before anything is written: a closed pipe on standard output or error
  // must fail that write, not end the process before it listens. Writes to
  // clients need the same (sendfile has no flag to ask for it).
  ::signal(SIGPIPE, SIG_IGN);
  // Buffers for very large request heads come straight from the host and go
  // back to it when freed, instead of staying in the allocator's pools.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // One allocator arena per thread that serves (the event loops): each more
  // would reserve address space of its own that an address-space limit
  // counts long before memory runs out.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::thread::hardware_concurrency() > 0
                                              ? std::thread::hardware_concurrency()
                                              : 1));
  // What a failure's trace needs is loaded now, while memory is plentiful.
  common::prepare_traces();
  script::ensure_script_folder(script::kScriptFolder);
  http::RouteTable routes;
  routes.register_route("/scripts/", script::ScriptHandler(script::kScriptFolder));

  // One write; its result does not matter (standard output may be closed).
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, kBanner.data(), kBanner.size());

  http::ListenResult listening = http::open_listener(kPort);
  if (!listening.listener) fail(listening.error);
  fail(http::serve_connections(
      *listening.listener,
      [&routes](http::ResponseWriter& w, http::Request& req) { routes.route_request(w, req); },
      common::write_log_line));
}
