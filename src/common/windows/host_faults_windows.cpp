// The host's codes of the fault seam's failures (test and fuzz builds only).

#include <winsock2.h>  // and <windows.h>, after it

#include "common/host_faults.h"

namespace common::faults {

int host_code(Failure failure) {
  switch (failure) {
    case Failure::reset:
      return WSAECONNRESET;
    case Failure::aborted:
      return WSAECONNABORTED;
    case Failure::interrupted:
      return WSAEINTR;
    case Failure::broken_pipe:
      return ERROR_BROKEN_PIPE;
    case Failure::no_buffers:
      return WSAENOBUFS;
    case Failure::no_memory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case Failure::io_error:
      return ERROR_IO_DEVICE;
    case Failure::too_many_files:
      return ERROR_TOO_MANY_OPEN_FILES;
    case Failure::access_denied:
      return ERROR_ACCESS_DENIED;
    case Failure::unsupported:
      return ERROR_NOT_SUPPORTED;
  }
  return ERROR_IO_DEVICE;
}

bool happens(Call call, Failure failure) {
  // Only a socket call is ever cut short here, and only a blocking one.
  if (failure == Failure::interrupted)
    return call == Call::receive || call == Call::send || call == Call::send_file;
  // A file is sent by reading it into a send of our own: any file will do.
  if (failure == Failure::unsupported) return call != Call::send_file;
  return true;
}

}  // namespace common::faults
