#include <csignal>

#include "support/test_server.h"

namespace test_support {

void prepare_server_process() {
  // As the program does at start: a peer that resets must fail a write, not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace test_support
