// Allocation failure inside the launcher (Linux only: the test program's
// allocation functions replace those the shared library calls). A start
// whose allocation fails is a failed start: -1 and its log line, no program
// left running unknown to the library, no exception out of the export.
// Every allocation a start makes is failed in turn, while the library holds
// more and more programs, so the growth of its table of children is failed
// too, wherever it happens.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/allocfail/replace_alloc.h"
#include "tests/exec/exec_fixture.h"

namespace {
// 0: nothing fails; n: the nth allocation the library makes from now fails.
std::atomic<long> g_failNth{0};
std::atomic<long> g_made{0};  // allocations of the library since armed

bool fromLibrary(const void* ret) {
  Dl_info info;
  return dladdr(ret, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libzelkExec");
}

bool fails(const void* ret) {
  const long nth = g_failNth.load();
  if (nth == 0 || !fromLibrary(ret)) return false;
  return g_made.fetch_add(1) + 1 == nth;
}
}  // namespace

bool zt::allocationFails(std::size_t, const void* ret) { return fails(ret); }

namespace exectest {
namespace {

// From now on the nth allocation of the library fails; g_made counts them.
void arm(long nth) {
  g_made = 0;
  g_failNth = nth;
}

// True when the test process has no child at all, running or ended.
bool noChildren() {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(ExecAllocationFailure, AFailedAllocationIsAFailedStartAndNeverAnAbort) {
  // Enough programs held open to make any table of children grow a few
  // times.
  constexpr int kHeld = 150;
  constexpr long kMostAllocationsOfACall = 50;
  const std::string failed = std::string("(err)zelkExec:exExecute() CreateProcess() failed:") +
                             std::to_string(ENOMEM) + " " + kLineEnd;
  fs::remove("runhost.log");
  Launcher l;
  const std::string dir = freshDir("alloc");
  std::vector<jlong> held;
  int failedStarts = 0;
  while (held.size() < kHeld) {
    // The nth allocation of a start fails, n = 1, 2, ... until a start
    // makes fewer than n allocations; that one adds to the programs held.
    for (long n = 1;; ++n) {
      ASSERT_LE(n, kMostAllocationsOfACall);
      const std::string logBefore = readFile("runhost.log");
      arm(n);
      const jlong h = l.execute(sleeper(60000, 0), dir);
      g_failNth = 0;
      if (h > 0) {
        held.push_back(h);
      } else {
        ASSERT_EQ(h, -1);
        ASSERT_GE(g_made.load(), n) << "failed with no allocation failing";
        EXPECT_EQ(readFile("runhost.log"), logBefore + failed);
        ++failedStarts;
      }
      if (g_made.load() < n) break;  // nothing failed: every allocation seen
    }
    // The interpreter, the same way: its status or -1, nothing logged.
    for (long n = 1;; ++n) {
      ASSERT_LE(n, kMostAllocationsOfACall);
      const std::string logBefore = readFile("runhost.log");
      arm(n);
      const jint status = l.system("exit 3");
      g_failNth = 0;
      EXPECT_TRUE(status == 3 || (status == -1 && g_made.load() >= n)) << status;
      EXPECT_EQ(readFile("runhost.log"), logBefore);
      if (g_made.load() < n) break;
    }
  }
  EXPECT_GT(failedStarts, kHeld) << "each start allocates at least once";
  for (jlong h : held) {
    kill(static_cast<pid_t>(h), SIGKILL);
    EXPECT_EQ(l.wait(h, -1), 128 + SIGKILL);
  }
  EXPECT_TRUE(noChildren()) << "a program was left unknown to the library";
}

}  // namespace
}  // namespace exectest
