// Files and the environment as the logs need them: a log file opened by a
// path in UTF-8 without being aimed elsewhere, its directory checked, and an
// environment variable read as UTF-8. Part of the platform
// layer (namespace plat), in a header of its own so that the process
// library, which takes no socket code, can use it too.
#pragma once

#include <cstdio>

namespace plat {

// fileOpenLog: opens the log file at path (UTF-8) to append lines in text
// mode, safe in a directory that others may write to. The last component
// of path is never followed: a symbolic link there (Windows: any reparse
// point) is refused, and so is a file that is not a plain file of a disk (a
// FIFO, a device, a directory) or that has other names (hard links), so a
// name planted at the log's path cannot aim the lines at another file. A
// file it creates gets mode kLogFileMode narrowed by the umask (Windows: the
// directory's inherited access). With startAfresh an existing file's lines
// are removed first, only when the file is this process's own: owned by the
// effective user (Windows: by the token's user or its default owner, who
// owns what the process creates) and reached by this name alone; any other
// file is
// appended to, never truncated. A truncation that fails leaves the file to
// be appended to.
// Returns 0 with *out the stream (std::fclose closes it), or the negated
// native error with *out null: the open's own (POSIX errno: ELOOP for a
// link, ENXIO for a FIFO nobody reads, EISDIR; Windows GetLastError), or
// kLogNotPlain for a file refused after the open. Asks fault ids osFileCheck
// (the look at the opened file) and osTruncate; the open itself asks none:
// its callers ask theirs (the logs: osFopen). POSIX never waits on a FIFO.
// Blocks on the file system; any thread.
[[nodiscard]] int fileOpenLog(const char* path, bool startAfresh, std::FILE** out);

// The mode of a log file fileOpenLog creates, before the umask: owner read
// and write, group read.
inline constexpr unsigned kLogFileMode = 0640;

// The native error of a log file fileOpenLog refused after opening it (not
// a plain file, other names, a reparse point): EPERM / ERROR_CANT_ACCESS_FILE.
extern const int kLogNotPlain;

// dirUsable: whether dir (UTF-8; empty or null: the current directory)
// names a directory this process may create files in. 0 when it does, else
// the negated native error that says why: POSIX ENOENT (it, or a directory
// above it, is missing), ENOTDIR (it, or one above it, is no directory),
// EACCES (its permissions refuse the effective user), EROFS (a read-only
// file system); Windows ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_DIRECTORY (no directory), ERROR_ACCESS_DENIED. POSIX: stat, then
// faccessat with the effective ids for writing and searching (root passes
// the permissions, not a read-only mount); Windows: the attributes, then an
// open of the directory for adding a file, which its access list grants or
// refuses. Creates nothing. Asks fault id osDirCheck. Blocks on the file
// system; any thread.
[[nodiscard]] int dirUsable(const char* dir);

// The native error of a name too long for a path (ENAMETOOLONG /
// ERROR_FILENAME_EXCED_RANGE), for a log directory that leaves no room for
// the file's name.
extern const int kNameTooLong;

// outOfFiles: whether native error error (positive) says the process or
// the system has no file descriptor or handle left (EMFILE, ENFILE;
// ERROR_TOO_MANY_OPEN_FILES). Pure.
[[nodiscard]] bool outOfFiles(int error);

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
