#pragma once

// Start-up, shared by every way the program runs: started by hand (main.cpp)
// or by a host's service manager (service.h).

#include <chrono>
#include <functional>
#include <string_view>

#include "io/server.h"
#include "serving/router.h"

namespace app {

inline constexpr std::string_view kPort = "18123";
// The address listen failures name: all local addresses, this port.
inline constexpr std::string_view kListenAddress = ":18123";
inline constexpr std::string_view kBanner = "服务器已启动，监听端口: 18123\n";

// How long a service's stop lets replies in flight finish before it drops
// them. Scripts are small files: at 1 MB/s a 5 MB one is done in time; a
// larger download that is cut can resume with a range request. It keeps a
// restart's wait short (connections that arrive meanwhile wait in the
// socket's queue) and well inside the about 20 s Windows gives services
// when the system shuts down.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// The steps before listening, in their order: the script folder, the one
// route in `routes` (frozen then), the banner.
void prepare(http::RouteTable& routes);

// The request handler: every request goes through `routes`.
http::Handler route_through(http::RouteTable& routes);

// Start-up under a service manager: as by hand, but the listener comes from
// `listen`, `serving` is called once connections are being taken, and
// `stop` ends serving in order. The exit status: 0 after a stop, 1 after a
// failure, whose log line has been written.
int run_managed(const std::function<http::ListenResult()>& listen, http::ServingStop& stop,
                const std::function<void()>& serving);

}  // namespace app
