// The POSIX process backend when its system calls fail (through the fault
// seam): no call blocks beyond its limit, a failed kill is reported, and a
// child left running or unreaped at close is reaped later, never a zombie.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/process.h"
#include "tests/exec/exec_fixture.h"

namespace exectest {
namespace {

using plat::fault::Call;

// Waits (bounded) until the pid is gone from the system: reaped.
bool reapedWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (procState(pid) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProcFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plat::fault::kEnabled) GTEST_SKIP() << "built without the fault seam";
    plat::fault::reset();
  }
  // Ends what a failed case left open; closed handles are refused.
  void TearDown() override {
    plat::fault::reset();
    for (plat::ProcHandle h : started_) {
      int code = 0;
      if (!plat::procKill(h, 0, &code)) continue;
      (void)plat::procWait(h, 60000, &code);
      plat::procClose(h);
    }
  }
  // A program that runs a minute, started through the layer.
  plat::ProcHandle start(const std::string& dirName) {
    std::string command = sleeper(60000, 0);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    const std::string dir = freshDir(dirName);
    int error = 0;
    const plat::ProcHandle h = plat::procStart(line.data(), dir.c_str(), &error);
    EXPECT_GT(h, 0) << "error " << error;
    if (h > 0) started_.push_back(h);
    return h;
  }
  std::vector<plat::ProcHandle> started_;
};

// waitid fails (the child is no longer waitable to us, say): the wait
// fails at once, the close returns at once and leaves the child running,
// and once it ends it is reaped without anyone waiting for it.
TEST_F(ProcFaults, AFailedWaitLeavesNoCloseBlockingAndNoZombie) {
  const plat::ProcHandle h = start("waitid");
  ASSERT_GT(h, 0);
  const pid_t pid = static_cast<pid_t>(h);
  for (std::uint32_t ms : {0xFFFFFFFFu, 0u, 300u}) {
    plat::fault::failNth(Call::osWaitid, 1, ECHILD);
    int code = -1;
    EXPECT_EQ(plat::procWait(h, ms, &code), plat::ProcWait::Failed) << ms;
  }
  plat::procClose(h);
  EXPECT_NE(procState(pid), 0) << "the close waited for the child, or killed it";
  EXPECT_NE(procState(pid), 'Z');
  int code = -1;
  EXPECT_EQ(plat::procWait(h, 0, &code), plat::ProcWait::Failed) << "a closed handle is refused";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(reapedWithin(pid, std::chrono::seconds(20))) << "left a zombie: " << procState(pid);
}

// poll on the process descriptor fails: the timed wait looks instead and
// still gives the right answer within its limit.
TEST_F(ProcFaults, AFailedPollFallsBackToLooking) {
  const plat::ProcHandle h = start("poll");
  ASSERT_GT(h, 0);
  plat::fault::failNth(Call::osPoll, 1, ENOMEM);
  int code = -1;
  EXPECT_EQ(plat::procWait(h, 200, &code), plat::ProcWait::TimedOut);
  EXPECT_EQ(plat::fault::callCount(Call::osPoll), 1u);
  ASSERT_TRUE(plat::procKill(h, 0, &code));
  plat::fault::failNth(Call::osPoll, 1, ENOMEM);
  EXPECT_EQ(plat::procWait(h, 60000, &code), plat::ProcWait::Ended);
  EXPECT_EQ(code, 128 + SIGKILL);
  plat::procClose(h);
  EXPECT_EQ(procState(static_cast<pid_t>(h)), 0) << "an ended child is reaped at close";
}

// kill fails: the failure and its error come back, the child runs on, and
// a close leaves it to be reaped once it ends.
TEST_F(ProcFaults, AFailedKillIsReported) {
  for (int error : {EPERM, ESRCH}) {
    const plat::ProcHandle h = start("kill-" + std::to_string(error));
    ASSERT_GT(h, 0);
    const pid_t pid = static_cast<pid_t>(h);
    plat::fault::failNth(Call::osKill, 1, error);
    int got = 0;
    EXPECT_FALSE(plat::procKill(h, 555, &got));
    EXPECT_EQ(got, error);
    int code = -1;
    EXPECT_EQ(plat::procWait(h, 0, &code), plat::ProcWait::TimedOut) << "still running";
    plat::procClose(h);
    EXPECT_NE(procState(pid), 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(reapedWithin(pid, std::chrono::seconds(20))) << procState(pid);
  }
}

// The reap at close fails: the child is reaped later, not left a zombie.
TEST_F(ProcFaults, AFailedReapIsTriedAgain) {
  const plat::ProcHandle h = start("waitpid");
  ASSERT_GT(h, 0);
  const pid_t pid = static_cast<pid_t>(h);
  int code = -1;
  ASSERT_TRUE(plat::procKill(h, 0, &code));
  ASSERT_EQ(plat::procWait(h, 60000, &code), plat::ProcWait::Ended);
  plat::fault::failNth(Call::osWaitpid, 1, EINVAL);
  plat::procClose(h);
  EXPECT_EQ(plat::fault::callCount(Call::osWaitpid) >= 1u, true);
  EXPECT_TRUE(reapedWithin(pid, std::chrono::seconds(20))) << "left a zombie: " << procState(pid);
}

// No reaper thread can be started: the child closed while running stays a
// zombie once it ends, until the next start of the layer reaps it.
TEST_F(ProcFaults, WithoutAReaperThreadTheNextStartReaps) {
  const plat::ProcHandle h = start("no-reaper");
  ASSERT_GT(h, 0);
  const pid_t pid = static_cast<pid_t>(h);
  plat::fault::failNth(Call::osWaitid, 1, ECHILD);
  int code = -1;
  ASSERT_EQ(plat::procWait(h, 0xFFFFFFFFu, &code), plat::ProcWait::Failed);
  plat::fault::failNth(Call::osThreadStart, 1, EAGAIN);
  plat::procClose(h);
  EXPECT_EQ(plat::fault::firedCount(), 2u) << "the reaper was not asked for";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (procState(pid) != 'Z' && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(procState(pid), 'Z');
  const plat::ProcHandle next = start("no-reaper-next");
  ASSERT_GT(next, 0);
  EXPECT_EQ(procState(pid), 0) << "the start did not reap the closed child";
}

// The interpreter's wait fails: -1, and the shell is reaped later.
TEST_F(ProcFaults, AFailedWaitForTheInterpreterLeavesNoZombie) {
  fs::remove("shell.pid");
  plat::fault::failNth(Call::osWaitpid, 1, EINVAL);
  EXPECT_EQ(plat::procSystem("echo $$ > shell.pid; exit 3"), -1);
  ASSERT_TRUE(waitForFile("shell.pid"));
  pid_t shell = 0;
  for (int i = 0; i < 2000 && shell == 0; ++i) {
    shell = static_cast<pid_t>(std::atoi(readFile("shell.pid").c_str()));
    if (shell == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(reapedWithin(shell, std::chrono::seconds(20))) << procState(shell);
}

}  // namespace
}  // namespace exectest
