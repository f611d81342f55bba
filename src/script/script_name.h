#pragma once

#include <string>
#include <string_view>

namespace script {

// The script name of a decoded request path: the last non-empty piece between
// separators, where both "/" and "\" separate on Linux and Windows alike.
// Trailing separators are ignored and a volume prefix at the very front
// ("C:", "\\server\share", "\\?\X", "\??\X") never counts as a name. An empty
// path gives "."; a path with nothing but separators and a volume gives "\".
std::string script_name_from_path(std::string_view decoded_path);

// Where the named script lives, written to `out` (reusing its room): the
// folder, the host's separator ("/" on Linux, "\" on Windows) and the name,
// lexically cleaned, which changes only "." (the folder itself) and ".." (its
// parent). "/" separates folders on Linux and Windows alike, `separator` too.
// Every byte of the name is kept, a NUL included, so such a name can never
// open a shorter one.
void script_path_for(std::string_view folder, std::string_view name, char separator,
                     std::string& out);

}  // namespace script
