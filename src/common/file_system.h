#pragma once

// The few file-system calls outside opening files.

namespace common {

// Joins folder and name in paths handed to the host.
extern const char kPathSeparator;

// A status query that follows links: 0, or the code of its failure.
int query_status(const char* path);

// Creates a folder: permission bits 0777 before the creation mask on POSIX
// hosts, the default security it inherits on Windows. 0, or the failure's code.
int create_folder(const char* path);

}  // namespace common
