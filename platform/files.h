// Files and the environment as the logs need them: a file opened by a path
// in UTF-8, and an environment variable read as UTF-8. Part of the platform
// layer (namespace plat), in a header of its own so that the process
// library, which takes no socket code, can use it too.
#pragma once

#include <cstdio>

namespace plat {

// fileOpen: std::fopen of a path given in UTF-8 with the C mode string
// mode ("a", "w"; text mode). POSIX: the bytes as they are (fopen).
// Windows: the path and mode converted to UTF-16 and opened with _wfopen,
// so a directory named outside the ANSI code page still works. Null when
// the file cannot be opened, errno set (EINVAL for a path that is not
// UTF-8). Asks no fault id: its callers ask theirs (the logs: osFopen).
// Blocks on the file system; any thread.
[[nodiscard]] std::FILE* fileOpen(const char* path, const char* mode);

// envText: the value of the environment variable name, in UTF-8, into buf
// (room bytes, room >= 1), zero-terminated. Returns its length; 0 when the
// variable is not set or is empty; -1 when the value does not fit in room
// (or, on Windows, cannot be converted), with buf then empty. POSIX: getenv
// (the bytes as they are); Windows: GetEnvironmentVariableW, so it sees the
// process's environment block itself. Asks no fault id: a missing variable
// is its only way of failing, and tests arrange that by unsetting it. Not
// safe against a thread that changes the environment at the same time;
// read once, while the library loads.
int envText(const char* name, char* buf, int room);

}  // namespace plat
