// The host's codes of the fault seam's failures (test and fuzz builds only).

#include <cerrno>

#include "common/host_faults.h"

namespace common::faults {

int host_code(Failure failure) {
  switch (failure) {
    case Failure::reset:
      return ECONNRESET;
    case Failure::aborted:
      return ECONNABORTED;
    case Failure::interrupted:
      return EINTR;
    case Failure::broken_pipe:
      return EPIPE;
    case Failure::no_buffers:
      return ENOBUFS;
    case Failure::no_memory:
      return ENOMEM;
    case Failure::io_error:
      return EIO;
    case Failure::too_many_files:
      return EMFILE;
    case Failure::access_denied:
      return EACCES;
    case Failure::unsupported:
      return EINVAL;
  }
  return EIO;
}

bool happens(Call, Failure) {
  return true;
}

}  // namespace common::faults
