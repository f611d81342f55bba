#include <sys/socket.h>

#include <csignal>

#include "support/test_server.h"

namespace test_support {

void prepare_server_process() {
  // As the program does at start: a peer that resets must fail a write, not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void stop_accepting(http::Listener& listener) {
  // Wakes the blocked accept, which then fails and ends the loop.
  ::shutdown(listener.fd.get(), SHUT_RDWR);
}

}  // namespace test_support
