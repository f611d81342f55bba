#pragma once

// A listener the process did not open itself: on POSIX hosts a service
// manager may open it and hand it over across exec.

#include <string_view>

#include "io/server.h"

namespace http {

// Takes on `fd`, a listening TCP socket of IPv4 or IPv6, as the process's
// listener (the descriptor is the listener's from then on, whatever the
// outcome). `address` is the text its failures name
// ("listen tcp :18123: ...").
ListenResult adopt_listener(int fd, std::string_view address);

}  // namespace http
