/*
 * Reads /etc/mime.types; when it cannot be opened, no entries result.
 */
#include <fstream>

#include "common/host_media_types.h"

namespace common {

std::vector<HostMediaType> host_media_types() {
  std::ifstream in("/etc/mime.types");
  return read_media_type_table(in);
}

}  // namespace common
