// The log's files and the environment on POSIX: file names and the
// environment are bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/files.h"

namespace plat {

const int kLogNotPlain = EPERM;
const int kNameTooLong = ENAMETOOLONG;

namespace {
using fault::Call;

// Closes fd, keeping errno (a close of a file opened for a line reports
// nothing the caller acts on).
int closeKeeping(int fd, int error) {
  close(fd);
  return -error;
}
}  // namespace

int fileOpenLog(const char* path, bool startAfresh, std::FILE** out) {
  *out = nullptr;
  // O_NOFOLLOW: a symbolic link at the log's name fails the open (ELOOP).
  // O_NONBLOCK: a FIFO planted there fails at once (ENXIO) or opens without
  // waiting for a reader, instead of holding the log lock forever.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      static_cast<mode_t>(kLogFileMode));
  if (fd < 0) return -errno;
  struct stat st {};
  if (fault::hitErrno(Call::osFileCheck) || fstat(fd, &st) != 0) return closeKeeping(fd, errno);
  // Only a plain file that has no other name is the log: a hard link would
  // aim the lines at the file it names elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return closeKeeping(fd, kLogNotPlain);
  if (startAfresh && st.st_size > 0 && st.st_uid == geteuid()) {
    // Ours: the process's user owns it and no other name reaches it. A
    // failed truncation leaves the lines to be appended.
    if (!fault::hitErrno(Call::osTruncate)) (void)ftruncate(fd, 0);
  }
  // Blocking again for the writes (a plain file never waits anyway).
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, "a");
  if (f == nullptr) return closeKeeping(fd, errno);
  *out = f;
  return 0;
}

int dirUsable(const char* dir) {
  const char* d = dir == nullptr || dir[0] == '\0' ? "." : dir;
  if (fault::hitErrno(Call::osDirCheck)) return -errno;
  struct stat st {};
  if (stat(d, &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (faccessat(AT_FDCWD, d, W_OK | X_OK, AT_EACCESS) != 0) return -errno;
  return 0;
}

bool outOfFiles(int error) { return error == EMFILE || error == ENFILE; }

int envText(const char* name, char* buf, int room) {
  buf[0] = '\0';
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  const std::size_t n = std::strlen(value);
  if (n >= static_cast<std::size_t>(room)) return -1;
  std::memcpy(buf, value, n + 1);
  return static_cast<int>(n);
}

}  // namespace plat
