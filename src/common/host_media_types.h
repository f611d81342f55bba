#pragma once

// The host's own table of media types by file-name extension: /etc/mime.types
// on Linux, the "Content Type" values under HKEY_CLASSES_ROOT on Windows.

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace common {

// An extension with its dot, as the host spells it, and the host's value.
using HostMediaType = std::pair<std::string, std::string>;

// The host's entries in the order the host lists them; empty when it has none
// or they cannot be read.
std::vector<HostMediaType> host_media_types();

// Entries of a table in the "media/type ext ext ..." line format ('#' starts a
// comment), in file order.
std::vector<HostMediaType> read_media_type_table(std::istream& in);

}  // namespace common
