#include "support/test_server.h"

#include "test_socket.h"

namespace test_support {

void prepare_server_process() {
  // Winsock, which the program starts at its start; a failed send is a
  // value on Windows, never a signal.
  sock::start();
}

}  // namespace test_support
