// The launcher's exports when a system call under them fails (through the
// fault seam; this program carries the exports and the process layer, so it
// arms the seam their calls meet). Each case gives its documented result
// without blocking beyond its limit, writes no log line (only a failed start
// is logged), and the next start and wait work.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault.h"
#include "tests/exec/exec_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#endif

namespace exectest {
namespace {

using plat::fault::Call;

#ifdef _WIN32
constexpr int kDenied = ERROR_ACCESS_DENIED;
constexpr int kGone = ERROR_INVALID_HANDLE;
#else
constexpr int kDenied = EPERM;
constexpr int kGone = ESRCH;
#endif

enum class Act { Wait, Term };

struct Case {
  const char* what;
  Call call;
  int error;
  int runsMs;  // the program sleeps this long, then exits with 7
  Act act;
  jint ms;  // the wait's limit
  jint expected;
};

class ExecFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plat::fault::kEnabled) GTEST_SKIP() << "built without the fault seam";
    plat::fault::reset();
    fs::remove("runhost.log");
  }
  void TearDown() override { plat::fault::reset(); }

  // Runs the case; "" when all went as expected.
  std::string run(const Case& c, int n) {
    Launcher l;
    const std::string dir = freshDir("fault-" + std::to_string(n));
    const jlong h = l.execute(sleeper(c.runsMs, 7), dir);
    if (h <= 0) return "not started";
    plat::fault::failNth(c.call, 1, c.error);
    const jint got = c.act == Act::Wait ? l.wait(h, c.ms) : l.term(h);
    const bool fired = plat::fault::firedCount() == 1;
    plat::fault::reset();
    std::string out;
    if (got != c.expected) {
      out = "gave " + std::to_string(got) + ", expected " + std::to_string(c.expected);
    } else if (!fired) {
      out = "the fault was never reached";
    } else if (fs::exists("runhost.log")) {
      out = "logged: " + readFile("runhost.log");
    }
    if (got == -9999) {
      l.term(h);
    } else if (got == 127) {
#ifndef _WIN32
      // Not ended, as the result says (the handle is closed; the layer reaps
      // the program once it ends). Ended here, so that it holds nothing of
      // this program's for its whole run.
      if (kill(static_cast<pid_t>(h), 0) != 0) out += " (but it was ended)";
      kill(static_cast<pid_t>(h), SIGKILL);
#endif
    }
    // The next start and wait work.
    const jlong next = l.execute(sleeper(0, 9), dir);
    const jint nextCode = next > 0 ? l.wait(next, -1) : -1;
    if (nextCode != 9) out += " next run gave " + std::to_string(nextCode);
    return out;
  }
};

TEST_F(ExecFaults, EveryFailureGivesItsResultPromptly) {
  // A program that runs far longer than any limit here: a call that waited
  // for it gives the wrong result, not merely a late one. Windows has no
  // reap to wait in, and its program cannot be ended here once its handle
  // is closed: a shorter one.
  constexpr int kLong = kWindows ? 3000 : 20000;
  const Case cases[] = {
      {"the kill fails", Call::osKill, kDenied, kLong, Act::Term, 0, 127},
      {"the kill finds no process", Call::osKill, kGone, kLong, Act::Term, 0, 127},
      {"the kill is refused by the layer", Call::procKill, kDenied, kLong, Act::Term, 0, 127},
      {"an endless wait fails", Call::procWait, kDenied, kLong, Act::Wait, -1, 127},
      {"a timed wait fails", Call::procWait, kDenied, kLong, Act::Wait, 300, 127},
      {"the grace wait fails", Call::procWait, kDenied, kLong, Act::Term, 0, 127},
#ifdef _WIN32
      {"the exit code cannot be read", Call::osGetExitCodeProcess, ERROR_ACCESS_DENIED, 0,
       Act::Wait, -1, 127},
#else
      {"the look at the child fails", Call::osWaitid, ECHILD, kLong, Act::Wait, -1, 127},
      {"the look fails in a timed wait", Call::osWaitid, ECHILD, kLong, Act::Wait, 300, 127},
      {"the poll fails in a timed wait", Call::osPoll, ENOMEM, kLong, Act::Wait, 300, -9999},
      {"the poll fails in the grace wait", Call::osPoll, ENOMEM, kLong, Act::Term, 0, 555},
      {"no process descriptor", Call::osPidfdOpen, EMFILE, kLong, Act::Wait, 300, -9999},
      {"the reap fails", Call::osWaitpid, EINVAL, 0, Act::Wait, -1, 7},
#endif
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mismatch = run(c, ++n);
    EXPECT_EQ(mismatch, "") << c.what;
  }
}

}  // namespace
}  // namespace exectest
