// The launcher's POSIX side: no shell between jnExecute and the program, the
// interpreter without system(), pids accepted only while the library owns the
// child, and no zombie left behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/exec/exec_fixture.h"

extern char** environ;

namespace exectest {
namespace {

// True while the pid exists in any state but zombie.
bool alive(pid_t pid) {
  const char state = procState(pid);
  return state != 0 && state != 'Z';
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(ExecPosix, ShellMetacharactersReachTheProgramLiterally) {
  Launcher l;
  const std::string dir = freshDir("meta");
  const jlong h = l.execute(
      probe() + " ; echo x > made.txt | cat $(touch made2.txt) `touch made3.txt` && *", dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  const std::string report = readFile(fs::path(dir) / "probe.out");
  EXPECT_NE(report.find("arg=;\narg=echo\narg=x\narg=>\narg=made.txt\narg=|\narg=cat\n"
                        "arg=$(touch\narg=made2.txt)\narg=`touch\narg=made3.txt`\narg=&&\narg=*\n"),
            std::string::npos)
      << report;
  for (const char* f : {"made.txt", "made2.txt", "made3.txt", "made2.txt)"}) {
    EXPECT_FALSE(fs::exists(fs::path(dir) / f)) << f;
    EXPECT_FALSE(fs::exists(f)) << f;
  }
}

// CreateProcess finds the program behind leading blanks; so does the split.
TEST(ExecPosix, LeadingBlanksDoNotHideTheProgram) {
  Launcher l;
  const std::string dir = freshDir("leading");
  const jlong h = l.execute("  \t " + probe() + " one", dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  EXPECT_NE(readFile(fs::path(dir) / "probe.out").find("arg=one\n"), std::string::npos);
}

TEST(ExecPosix, ProgramsAreFoundOnThePath) {
  Launcher l;
  const jlong h = l.execute(R"(sh -c "exit 9")", freshDir("path"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 9);
}

// As CreateProcess does: the program's relative path is taken from the
// caller's directory, not from the one the program starts in.
TEST(ExecPosix, RelativeProgramPathsStartFromTheCallersDirectory) {
  Launcher l;
  fs::remove_all("rel");
  fs::create_directories("rel/bin");
  fs::copy_file(probe(), "rel/bin/probe");
  fs::permissions("rel/bin/probe", fs::perms::owner_all);
  const std::string dir = freshDir("rel-target");
  const jlong h = l.execute("rel/bin/probe x", dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "probe.out"));
}

TEST(ExecPosix, ASignalGives128PlusItsNumber) {
  Launcher l;
  EXPECT_EQ(l.system("kill -TERM $$"), 128 + SIGTERM);
  const jlong h = l.execute(R"(sh -c "kill -KILL $$")", freshDir("signal"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 128 + SIGKILL);
}

void ignoreSignal(int) {}

// The C library's system() ignores SIGINT and SIGQUIT process-wide while the
// command runs, under the JVM's feet. jnSystem must leave them alone, and
// must never install a SIGCHLD handler.
TEST(ExecPosix, SystemLeavesSignalDispositionsAlone) {
  struct sigaction mine {};
  mine.sa_handler = &ignoreSignal;
  sigemptyset(&mine.sa_mask);
  struct sigaction oldInt {
  }, oldQuit{};
  ASSERT_EQ(sigaction(SIGINT, &mine, &oldInt), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &mine, &oldQuit), 0);

  fs::remove("system-started");
  Launcher l;
  std::atomic<int> status{-100};
  std::thread t([&] { status = l.system("touch system-started; sleep 1"); });
  ASSERT_TRUE(waitForFile("system-started"));
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &ignoreSignal) << "SIGINT changed while the command runs";
  ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &ignoreSignal) << "SIGQUIT changed while the command runs";
  t.join();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
}

// A pid this library did not start is never waited for, reaped or signalled.
TEST(ExecPosix, ForeignPidsAreRefusedAndLeftAlone) {
  pid_t foreign;
  char sleepArg[] = "sleep";
  char thirty[] = "30";
  char* argv[] = {sleepArg, thirty, nullptr};
  ASSERT_EQ(posix_spawnp(&foreign, "sleep", nullptr, nullptr, argv, environ), 0);

  Launcher l;
  EXPECT_EQ(l.wait(foreign, 0), 127);
  EXPECT_EQ(l.wait(foreign, -1), 127) << "refused at once, not waited for";
  EXPECT_EQ(l.term(foreign), 127);
  EXPECT_EQ(l.term(getpid()), 127);
  EXPECT_EQ(l.wait(getpid(), -1), 127);
  EXPECT_EQ(l.term(getppid()), 127);

  EXPECT_TRUE(alive(foreign)) << "the library signalled a process it did not start";
  int status;
  EXPECT_EQ(waitpid(foreign, &status, WNOHANG), 0)
      << "the library reaped a process it did not start";
  kill(foreign, SIGKILL);
  waitpid(foreign, &status, 0);
}

TEST(ExecPosix, NoZombieAndNoSecondUseAfterWaitOrTerm) {
  Launcher l;
  const jlong ended = l.execute(sleeper(0, 3), freshDir("zombie1"));
  ASSERT_GT(ended, 0);
  EXPECT_EQ(l.wait(ended, -1), 3);
  EXPECT_TRUE(gone(static_cast<pid_t>(ended)));
  EXPECT_EQ(l.wait(ended, 0), 127) << "a closed handle names no process";
  EXPECT_EQ(l.term(ended), 127);

  const jlong running = l.execute(sleeper(60000, 0), freshDir("zombie2"));
  ASSERT_GT(running, 0);
  EXPECT_EQ(l.term(running), 555);
  EXPECT_TRUE(gone(static_cast<pid_t>(running)));
  EXPECT_EQ(l.term(running), 127);
}

// Not a supported use (one closing call per handle), but a watchdog thread
// ending a program another thread waits for must not crash, hang, reap twice
// or leave a zombie.
TEST(ExecPosix, TermWhileAnotherThreadWaits) {
  Launcher waiter, ender;
  const jlong h = waiter.execute(sleeper(60000, 0), freshDir("race"));
  ASSERT_GT(h, 0);
  std::atomic<int> waited{-100};
  std::thread t([&] { waited = waiter.wait(h, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ender.term(h), 555);
  t.join();
  EXPECT_TRUE(waited == 128 + SIGKILL || waited == 127) << waited;
  EXPECT_TRUE(gone(static_cast<pid_t>(h)));
}

// Makes pidfd_open fail with ENOSYS in this process from now on, as on a
// kernel older than 5.3. False when the filter could not be installed.
bool refusePidfdOpen() {
#if defined(__x86_64__) && defined(SYS_pidfd_open)
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    return false;
  }
  return syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
#else
  return false;
#endif
}

// Without pidfd_open the timed wait looks and sleeps instead, with the same
// results. In a process of its own, since the refusal cannot be undone.
TEST(ExecPosix, TimedWaitsWithoutPidfdOpenGiveTheSameResults) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the refusing filter is written for x86-64";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refusePidfdOpen()) {
          std::fprintf(stderr, "could not refuse pidfd_open\n");
          std::_Exit(2);
        }
        const std::string mismatch = timedWaitMismatch();
        std::fprintf(stderr, "%s\n", mismatch.empty() ? "all cases as expected" : mismatch.c_str());
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all cases as expected");
}

}  // namespace
}  // namespace exectest
