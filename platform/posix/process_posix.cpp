// POSIX backend of the process contract (platform/process.h).
//
// Programs start through posix_spawn: glibc reports a failed chdir or exec of
// the child through its result, so a start failure is known before the call
// returns, and the JVM's multithreaded address space is never fork()ed whole.
// No SIGCHLD handler and no change of signal dispositions: the JVM owns them.
//
// A handle is the child's pid. The layer keeps the pids it started and has not
// yet reaped; only those reach waitid/kill/waitpid. Waits look without reaping
// (WNOWAIT) and only the table's owner of an entry reaps it, under the table's
// lock, so two threads never reap one pid and a pid is never signalled after
// it was reaped (and perhaps given to another process).
//
// The table never allocates on the way from a spawn to its entry: a slot is
// reserved (and the table grown, without throwing) before the spawn, so a
// started child is always recorded and memory running out fails the start
// instead. A reap never blocks: procClose reaps a child that has ended, and
// one still running (a failed wait or kill left it so) or whose reap failed
// stays in the table, closed, until a reaper thread of the layer, which looks
// without blocking and sleeps in between, reaps it. So no caller waits for a
// child's whole life and no child is left a zombie.
//
// A timed wait sleeps in the kernel on a process descriptor (pidfd_open,
// Linux 5.3) with poll and the limit, so it wakes the moment the child ends.
// Where the kernel has no pidfd_open (ENOSYS), no descriptor is free, or the
// poll fails, it looks, sleeps a little and looks again, 1 ms growing to 10 ms.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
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
#include <type_traits>

#include "platform/fault.h"
#include "platform/process.h"

extern char** environ;

namespace plat {
namespace {

using fault::Call;

// The fault seam (platform/fault.h): true when this call is to fail, errno
// then holding the armed error.
bool injected(Call call) { return fault::hitErrno(call); }

using Clock = std::chrono::steady_clock;

void sleepFor(std::chrono::nanoseconds d) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// ---- The table of children.

// A child the layer started and has not reaped. Open: its handle is the
// caller's. Closed: its handle was closed (or no handle was given, as for
// procSystem's shell) while it ran or before its reap succeeded; the layer
// reaps it later and it names no process for the callers any more.
struct Child {
  pid_t pid;
  bool open;
};

// Room in the table before it first grows: most users have a handful of
// programs running at once, and this room costs no allocation.
constexpr std::size_t kFirstRoom = 64;

// The reaper's first pause between looks and its longest one.
constexpr std::chrono::milliseconds kFirstReapPause{10};
constexpr std::chrono::milliseconds kLongestReapPause{500};

// The table and its lock. Plain data with constant initialization and no
// destructor: a Java thread may still be inside a call while the process
// runs its exit handlers. Entries 0 .. g_used-1 are live; g_reserved slots
// beyond them are promised to spawns in flight, so recording a spawned child
// never needs room that is not there.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_childLock;
Child g_firstRoom[kFirstRoom];
Child* g_table = g_firstRoom;
std::size_t g_room = kFirstRoom;
std::size_t g_used = 0;
std::size_t g_reserved = 0;
std::size_t g_closed = 0;      // entries that are not open
bool g_reaperRunning = false;  // a reaper thread is on its way or looking

Child* findLocked(pid_t pid) {
  for (std::size_t i = 0; i < g_used; ++i) {
    if (g_table[i].pid == pid) return &g_table[i];
  }
  return nullptr;
}

void eraseLocked(Child* c) {
  if (!c->open) --g_closed;
  *c = g_table[--g_used];
}

bool isOurs(pid_t pid) {
  std::lock_guard<std::mutex> g(g_childLock);
  const Child* c = findLocked(pid);
  return c != nullptr && c->open;
}

// Reaps pid if it has ended, without blocking. True when the pid is gone from
// this process: reaped now, or no child of ours any more (ECHILD).
bool reapNowLocked(pid_t pid) {
  for (;;) {
    int status;
    const pid_t r = injected(Call::osWaitpid) ? -1 : waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;  // still running
    if (errno == EINTR) continue;
    return errno == ECHILD;  // any other failure: try again later
  }
}

// Reaps every closed child that has ended.
void sweepClosedLocked() {
  for (std::size_t i = g_used; i-- > 0;) {
    if (!g_table[i].open && reapNowLocked(g_table[i].pid)) eraseLocked(&g_table[i]);
  }
}

void* reaperMain(void*) {
  std::chrono::milliseconds pause = kFirstReapPause;
  for (;;) {
    sleepFor(pause);
    std::lock_guard<std::mutex> g(g_childLock);
    sweepClosedLocked();
    if (g_closed == 0) {
      g_reaperRunning = false;
      return nullptr;
    }
    pause = std::min(pause * 2, kLongestReapPause);
  }
}

// Sees that closed children get reaped: sweeps them once and, while some
// still run, starts the reaper thread unless it runs already. When no thread
// can be started they are swept again at the next start or close.
void reapClosedLocked() {
  if (g_closed == 0) return;
  sweepClosedLocked();
  if (g_closed == 0 || g_reaperRunning) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The reaper must not take signals meant for the host process (a JVM
  // routes its own): created with all blocked, it inherits that mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  g_reaperRunning =
      !injected(Call::osThreadStart) && pthread_create(&thread, &attr, &reaperMain, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
}

// A slot promised to one spawn: taken (the table grown if need be) before
// the spawn, filled by record after it; dropped unused if the spawn fails.
class Reservation {
 public:
  Reservation() {
    std::lock_guard<std::mutex> g(g_childLock);
    reapClosedLocked();
    if (g_used + g_reserved == g_room && !growLocked()) return;
    ++g_reserved;
    held_ = true;
  }
  ~Reservation() {
    if (!held_) return;
    std::lock_guard<std::mutex> g(g_childLock);
    --g_reserved;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  [[nodiscard]] bool held() const { return held_; }

  // Puts the spawned child into the promised slot; never fails.
  void record(pid_t pid, bool open) {
    std::lock_guard<std::mutex> g(g_childLock);
    --g_reserved;
    held_ = false;
    // An entry with this number can only be a closed child that something
    // outside the layer reaped (the number was free for this spawn).
    if (Child* stale = findLocked(pid)) eraseLocked(stale);
    g_table[g_used++] = Child{pid, open};
    if (!open) {
      ++g_closed;
      reapClosedLocked();
    }
  }

 private:
  static bool growLocked() {
    const std::size_t room = g_room * 2;
    Child* table = fault::hit(Call::alloc, nullptr) ? nullptr : new (std::nothrow) Child[room];
    if (table == nullptr) return false;
    std::copy(g_table, g_table + g_used, table);
    if (g_table != g_firstRoom) delete[] g_table;
    g_table = table;
    g_room = room;
    return true;
  }

  bool held_ = false;
};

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
// descriptor could be had, or the poll failed), else true with *result set.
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
  if (polled < 0) return false;  // ENOMEM, say: the looking wait needs no memory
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
  // The shell's slot is taken before it starts: if its wait fails, the layer
  // still knows of it and reaps it later.
  Reservation slot;
  if (!slot.held()) return -1;
  char sh[] = "sh";
  char dashC[] = "-c";
  char endOfOptions[] = "--";  // a command that begins with '-' is no option
  char* argv[] = {sh, dashC, endOfOptions, const_cast<char*>(command), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, attr.get(), argv, environ) != 0) return -1;
  int status;
  while (injected(Call::osWaitpid) || waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      slot.record(pid, false);
      return -1;
    }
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
  // The child's slot, before the child: once it runs it is recorded without
  // fail, so it can never be left behind unknown to the layer.
  Reservation slot;
  if (!slot.held()) {
    *error = ENOMEM;
    return kNoProcess;
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, program, actions.get(), attr.get(), argv.get(), environ);
  if (rc != 0) {
    *error = rc;
    return kNoProcess;
  }
  slot.record(pid, true);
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

bool procKill(ProcHandle h, int /*exitCode*/, int* error) {
  if (int err = 0; fault::hit(Call::procKill, &err)) {
    *error = err;
    return false;
  }
  const pid_t pid = static_cast<pid_t>(h);
  // Under the lock: an open entry is not reaped, so the pid still names our
  // child (or its zombie).
  std::lock_guard<std::mutex> g(g_childLock);
  const Child* c = h > 0 ? findLocked(pid) : nullptr;
  if (c == nullptr || !c->open) {
    *error = ESRCH;
    return false;
  }
  if (!injected(Call::osKill) && kill(pid, SIGKILL) == 0) return true;
  *error = errno;
  return false;
}

void procClose(ProcHandle h) {
  (void)fault::hit(Call::procClose, nullptr);  // counted; its failure is the reap's
  const pid_t pid = static_cast<pid_t>(h);
  if (h <= 0) return;
  std::lock_guard<std::mutex> g(g_childLock);
  Child* c = findLocked(pid);
  if (c == nullptr || !c->open) return;
  // Under the lock, so of two closing threads one alone reaps, and the number
  // cannot be reused while the entry exists.
  if (reapNowLocked(pid)) {
    eraseLocked(c);
    return;
  }
  c->open = false;  // running, or its reap failed: reaped later
  ++g_closed;
  reapClosedLocked();
}

}  // namespace plat
