#pragma once

// Running under the host's service manager (app/posix, app/windows).

#include <optional>

namespace app {

// When the host's service manager started the process, runs it as that
// manager's service until it stops and gives the exit status; otherwise
// does nothing and gives nothing: the program was started by hand.
std::optional<int> run_as_service();

}  // namespace app
