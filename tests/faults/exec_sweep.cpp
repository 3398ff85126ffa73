// The fault sweep over the process library's exports (built into this
// program with the process backend, so the seam armed here is the one the
// exports use). Scenarios: start and wait without a limit, start and wait
// with one, start and end a program that runs on, and a command through the
// interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#endif

#include "tests/exec/exec_fixture.h"
#include "tests/faults/sweep.h"

namespace {

using sweep::Call;
using sweep::Result;

constexpr jint kCode = 7;
constexpr jint kStillRunning = -9999;
constexpr jint kWaitFailed = 127;
constexpr jint kTerminated = 555;
// A program that outlives every limit of the scenarios, and the longest a
// jnTerm may take for it (its 200 ms grace and the kill).
constexpr int kLongRunMs = 4000;
constexpr auto kTermLimit = std::chrono::milliseconds(2000);
constexpr jint kWaitLimitMs = 10000;

std::string directory() {
  static const std::string d = exectest::freshDir("sweep-run");
  return d;
}

// Starts the program; the handle, or 0 with r set (a failed start is
// logged).
jlong start(exectest::Launcher& l, const std::string& command, Result* r) {
  const jlong h = l.execute(command, directory());
  if (h <= 0) {
    r->failed = true;
    r->what = "jnExecute " + std::to_string(h);
    return 0;
  }
  return h;
}

// A wait's result: the code, or the documented failure (127, no line).
void expectCode(jint got, jint want, const char* what, Result* r) {
  if (got == want) return;
  if (got == kWaitFailed) {
    r->failed = true;
    r->logged = false;
  } else {
    r->wrong = true;
  }
  r->what = std::string(what) + " gave " + std::to_string(got);
}

Result waitUnlimited() {
  Result r;
  exectest::Launcher l;
  if (jlong h = start(l, exectest::sleeper(20, kCode), &r)) {
    expectCode(l.wait(h, -1), kCode, "jnWait(-1)", &r);
  }
  return r;
}

Result waitLimited() {
  Result r;
  exectest::Launcher l;
  if (jlong h = start(l, exectest::sleeper(20, kCode), &r)) {
    const jint got = l.wait(h, kWaitLimitMs);
    if (got == kStillRunning) l.term(h);  // never left running
    expectCode(got, kCode, "jnWait(limit)", &r);
  }
  return r;
}

// The sweep's own hold on a started program, apart from the library's
// handle. A failed wait or kill in jnTerm leaves the program running, as
// documented (127; the library reaps it once it ends, without blocking):
// the sweep then ends it itself, so the run's leak check sees the library
// reap it (and, on POSIX, its reaper thread stop) within the check's window
// instead of after the program's whole run.
class Hold {
 public:
  explicit Hold(jlong h) {
#if defined(_WIN32)
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)), self,
                         &process_, PROCESS_TERMINATE, FALSE, 0)) {
      process_ = nullptr;
    }
#else
    // The pid stays the program's until the library reaps it, which it does
    // only once the program has ended: ended by the sweep alone, it stays
    // a zombie of ours until then.
    pid_ = static_cast<pid_t>(h);
#endif
  }
  ~Hold() {
#if defined(_WIN32)
    if (process_ != nullptr) CloseHandle(process_);
#endif
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void end() {
#if defined(_WIN32)
    if (process_ != nullptr) TerminateProcess(process_, 1);
#else
    ::kill(pid_, SIGKILL);
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE process_ = nullptr;
#else
  pid_t pid_;
#endif
};

// jnTerm of a program that runs on: 555 at once, or the failure 127; either
// way it must not wait for the program's end.
Result term() {
  Result r;
  exectest::Launcher l;
  if (jlong h = start(l, exectest::sleeper(kLongRunMs, kCode), &r)) {
    Hold hold(h);
    const auto t0 = std::chrono::steady_clock::now();
    const jint got = l.term(h);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (got != kTerminated) hold.end();
    expectCode(got, kTerminated, "jnTerm", &r);
    if (took > kTermLimit) {
      r.wrong = true;
      r.what +=
          " after " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
          " ms";
    }
  }
  return r;
}

Result system() {
  Result r;
  exectest::Launcher l;
  const jint got = l.system("exit 3");
  if (got == -1) {
    r.failed = true;
    r.logged = false;  // jnSystem writes no line
    r.what = "jnSystem -1";
  } else if (got != 3) {
    r.wrong = true;
    r.what = "jnSystem gave " + std::to_string(got);
  }
  return r;
}

class ExecSweep : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { (void)waitLimited(); }
};

TEST_P(ExecSweep, WaitUnlimited) {
  sweep::sweepCall({"exec-wait", waitUnlimited, "runhost.log"}, static_cast<Call>(GetParam()));
}
TEST_P(ExecSweep, WaitLimited) {
  sweep::sweepCall({"exec-timedwait", waitLimited, "runhost.log"}, static_cast<Call>(GetParam()));
}
TEST_P(ExecSweep, Term) {
  sweep::sweepCall({"exec-term", term, "runhost.log"}, static_cast<Call>(GetParam()));
}
TEST_P(ExecSweep, System) {
  sweep::sweepCall({"exec-system", system, "runhost.log"}, static_cast<Call>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, ExecSweep, ::testing::Range(0, plat::fault::kCallCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(plat::fault::callName(static_cast<Call>(info.param)));
                         });

}  // namespace
