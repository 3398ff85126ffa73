// POSIX backend of the process contract (platform/process.h).
//
// Programs start through posix_spawn: glibc reports a failed chdir or exec of
// the child through its result, so a start failure is known before the call
// returns, and the JVM's multithreaded address space is never fork()ed whole.
// No SIGCHLD handler and no change of signal dispositions: the JVM owns them.
//
// A handle is the child's pid. The layer keeps the pids it started and has not
// yet reaped; only those reach waitid/kill/waitpid. Waits look without reaping
// (WNOWAIT) and only procClose reaps, after taking the pid out of the table
// under the lock, so two threads never reap one pid and a pid is never
// signalled after it was reaped (and perhaps given to another process).
//
// A timed wait sleeps in the kernel on a process descriptor (pidfd_open,
// Linux 5.3) with poll and the limit, so it wakes the moment the child ends.
// Where the kernel has no pidfd_open (ENOSYS) it looks, sleeps a little and
// looks again, 1 ms growing to 10 ms.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/fault.h"
#include "platform/process.h"

extern char** environ;

namespace plat {
namespace {

using fault::Call;

// The fault seam (platform/fault.h): true when this call is to fail, errno
// then holding the armed error.
bool injected(Call call) {
  int err = 0;
  if (!fault::hit(call, &err)) return false;
  errno = err;
  return true;
}

struct Children {
  std::mutex lock;
  std::unordered_set<pid_t> pids;
};

// Never destroyed: a Java thread may still be inside a wait while the process
// runs its exit handlers.
Children& children() {
  static Children* c = new Children;
  return *c;
}

bool isOurs(pid_t pid) {
  Children& c = children();
  std::lock_guard<std::mutex> g(c.lock);
  return c.pids.count(pid) != 0;
}

// Spawn attributes every child gets: an empty signal mask (a JVM thread blocks
// some signals, SIGQUIT for one, and a program must not inherit that).
// Dispositions are left alone: handlers reset to default on exec anyway.
class SpawnAttr {
 public:
  SpawnAttr() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none;
    sigemptyset(&none);
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  [[nodiscard]] int chdirTo(const char* dir) {
    if (!ok_) return ENOMEM;
    return posix_spawn_file_actions_addchdir_np(&fa_, dir);
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

int exitCodeOf(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status;
  return 128 + si.si_status;  // CLD_KILLED, CLD_DUMPED
}

// Has the child ended? 1 yes (*code set), 0 not yet, -1 the wait failed.
// Looks only: the child stays a zombie until procClose reaps it.
int peekEnded(pid_t pid, bool block, int* code) {
  for (;;) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (injected(Call::osWaitid) || waitid(P_PID, static_cast<id_t>(pid), &si, flags) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (si.si_pid != pid) return 0;  // WNOHANG and still running
    *code = exitCodeOf(si);
    return 1;
  }
}

void sleepFor(std::chrono::nanoseconds d) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

using Clock = std::chrono::steady_clock;

// The looking wait's first pause and its longest one.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{10};

// Set once pidfd_open gave ENOSYS: the kernel will not grow it, so later
// timed waits go straight to the looking wait.
std::atomic<bool> g_noPidfd{false};

// A process descriptor for pid (close-on-exec, as every pidfd is), or -1 with
// errno set.
int openPidfd(pid_t pid) {
  if (injected(Call::osPidfdOpen)) return -1;
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Has the child ended by the deadline? Looks, sleeps, looks again.
ProcWait waitLooking(pid_t pid, Clock::time_point deadline, int* exitCode) {
  std::chrono::nanoseconds pause = kFirstPause;
  for (;;) {
    int r = peekEnded(pid, false, exitCode);
    if (r == 1) return ProcWait::Ended;
    if (r < 0) return ProcWait::Failed;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return ProcWait::TimedOut;
    sleepFor(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

// Sleeps until fd is readable (the process ended) or the deadline passed.
// 1 readable, 0 the deadline passed, -1 poll failed.
int pollUntil(int fd, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    long long left = 0;
    if (now < deadline) {
      // Rounded up: poll must not wake a fraction of a millisecond early.
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      left = std::min<long long>(left, INT_MAX);
    }
    pollfd p{fd, POLLIN, 0};
    int r = injected(Call::osPoll) ? -1 : poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 1;
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // a long limit is slept in pieces of INT_MAX ms
    }
    if (errno != EINTR) return -1;
  }
}

// Has the child ended by the deadline? Sleeps on a process descriptor.
// Returns false when the caller is to take the looking wait instead (no
// descriptor could be had), else true with *result set.
bool waitPidfd(pid_t pid, Clock::time_point deadline, int* exitCode, ProcWait* result) {
  if (g_noPidfd.load(std::memory_order_relaxed)) return false;
  const int fd = openPidfd(pid);
  if (fd < 0) {
    if (errno == ENOSYS) g_noPidfd.store(true, std::memory_order_relaxed);
    return false;  // ENOSYS, or no descriptor free (EMFILE): look instead
  }
  // Still in the table after the open: not reaped before it, so the
  // descriptor names our child and not a later process with its number.
  if (!isOurs(pid)) {
    close(fd);
    *result = ProcWait::Failed;
    return true;
  }
  const int polled = pollUntil(fd, deadline);
  close(fd);
  if (polled < 0) {
    *result = ProcWait::Failed;
    return true;
  }
  const int r = peekEnded(pid, false, exitCode);
  if (r != 0) {
    *result = r == 1 ? ProcWait::Ended : ProcWait::Failed;
  } else if (polled == 0) {
    *result = ProcWait::TimedOut;
  } else {
    // Readable, yet not waitable: look and sleep for the rest of the limit
    // rather than spin on a descriptor that stays readable.
    *result = waitLooking(pid, deadline, exitCode);
  }
  return true;
}

}  // namespace

int procSystem(const char* command) {
  if (injected(Call::procSystem)) return -1;
  SpawnAttr attr;
  if (!attr.ok()) return -1;
  char sh[] = "sh";
  char dashC[] = "-c";
  char endOfOptions[] = "--";  // a command that begins with '-' is no option
  char* argv[] = {sh, dashC, endOfOptions, const_cast<char*>(command), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, attr.get(), argv, environ) != 0) return -1;
  int status;
  while (injected(Call::osWaitpid) || waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

ProcHandle procStart(char* commandLine, const char* directory, int* error) {
  if (int err = 0; fault::hit(Call::procStart, &err)) {
    *error = err;
    return kNoProcess;
  }
  const std::size_t lineLen = std::strlen(commandLine);
  // Splitting never lengthens the text by more than the first word's
  // terminator, and every word but the first needs a blank before it.
  const std::size_t wordsSize = lineLen + 2;
  std::unique_ptr<char[]> words(new (std::nothrow) char[wordsSize]);
  std::unique_ptr<char*[]> argv(new (std::nothrow) char*[lineLen / 2 + 3]);
  if (fault::hit(Call::alloc, nullptr) || !words || !argv) {
    *error = ENOMEM;
    return kNoProcess;
  }
  int n = splitCommandLine(commandLine, words.get(), static_cast<int>(wordsSize));
  if (n <= 0 || words[0] == '\0') {
    *error = ENOENT;  // no program named
    return kNoProcess;
  }
  char* w = words.get();
  for (int i = 0; i < n; ++i) {
    argv[i] = w;
    w += std::strlen(w) + 1;
  }
  argv[n] = nullptr;

  // CreateProcess finds a relative program path from the caller's directory;
  // posix_spawn would look in the child's new one.
  const char* program = argv[0];
  std::unique_ptr<char[]> absolute;
  if (program[0] != '/' && std::strchr(program, '/') != nullptr) {
    const std::size_t progLen = std::strlen(program);
    absolute.reset(new (std::nothrow) char[PATH_MAX + progLen + 2]);
    if (absolute && getcwd(absolute.get(), PATH_MAX) != nullptr) {
      std::size_t cwdLen = std::strlen(absolute.get());
      absolute[cwdLen] = '/';
      std::memcpy(absolute.get() + cwdLen + 1, program, progLen + 1);
      program = absolute.get();
    }
  }

  SpawnAttr attr;
  FileActions actions;
  if (!attr.ok()) {
    *error = ENOMEM;
    return kNoProcess;
  }
  if (int rc = actions.chdirTo(directory); rc != 0) {
    *error = rc;
    return kNoProcess;
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, program, actions.get(), attr.get(), argv.get(), environ);
  if (rc != 0) {
    *error = rc;
    return kNoProcess;
  }
  // Nobody else can know pid yet, and an entry for the same number cannot be
  // left over: that child would still be a zombie holding the number.
  Children& c = children();
  std::lock_guard<std::mutex> g(c.lock);
  if (fault::hit(Call::alloc, nullptr)) throw std::bad_alloc();  // as the insert may
  c.pids.insert(pid);
  return static_cast<ProcHandle>(pid);
}

ProcWait procWait(ProcHandle h, std::uint32_t ms, int* exitCode) {
  if (injected(Call::procWait)) return ProcWait::Failed;
  const pid_t pid = static_cast<pid_t>(h);
  if (h <= 0 || !isOurs(pid)) return ProcWait::Failed;

  if (ms == 0xFFFFFFFFu) {
    return peekEnded(pid, true, exitCode) == 1 ? ProcWait::Ended : ProcWait::Failed;
  }
  // One look first: a child that ended already (and every ms == 0) needs no
  // descriptor.
  int r = peekEnded(pid, false, exitCode);
  if (r == 1) return ProcWait::Ended;
  if (r < 0) return ProcWait::Failed;
  if (ms == 0) return ProcWait::TimedOut;

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  ProcWait result;
  if (waitPidfd(pid, deadline, exitCode, &result)) return result;
  return waitLooking(pid, deadline, exitCode);
}

void procKill(ProcHandle h, int /*exitCode*/) {
  if (injected(Call::procKill)) return;
  const pid_t pid = static_cast<pid_t>(h);
  if (h <= 0) return;
  // Under the lock: the pid is in the table, so it is not reaped and still
  // names our child (or its zombie).
  Children& c = children();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.pids.count(pid) != 0 && !injected(Call::osKill)) kill(pid, SIGKILL);
}

void procClose(ProcHandle h) {
  (void)fault::hit(Call::procClose, nullptr);  // counted; its failure is the reap's
  const pid_t pid = static_cast<pid_t>(h);
  if (h <= 0) return;
  {
    Children& c = children();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.pids.erase(pid) == 0) return;
  }
  // Out of the table, so this thread alone reaps it; the number cannot be
  // reused before this waitpid returns.
  int status;
  while ((injected(Call::osWaitpid) || waitpid(pid, &status, 0) < 0) && errno == EINTR) {
  }
}

}  // namespace plat
