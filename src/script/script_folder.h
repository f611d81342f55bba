#pragma once

namespace script {

// The folder the scripts are served from, relative to the working directory.
inline constexpr const char* kScriptFolder = "scripts";

// Creates the folder (permission bits 0777 before the umask) when a status
// query says it does not exist. Every other outcome, a failed creation
// included, is silent: script requests then report what they find.
void ensure_script_folder(const char* path);

}  // namespace script
