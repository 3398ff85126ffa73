// The Win32 process backend when its system calls fail (through the fault
// seam): a failed termination is reported and leaves the program running; a
// failed wait returns at once and the handle still closes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/process.h"
#include "tests/exec/exec_fixture.h"

namespace exectest {
namespace {

using plat::fault::Call;

// This fixture keeps no list of started handles, so each case must end and close its own program.
class ProcFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plat::fault::kEnabled) GTEST_SKIP() << "built without the fault seam";
    plat::fault::reset();
  }
  void TearDown() override { plat::fault::reset(); }
  // procStart is given a writable, NUL-ended copy of the command. A failed start is reported with
  // its error and returns a handle that is not positive.
  plat::ProcHandle start(const std::string& dirName) {
    std::string command = sleeper(60000, 0);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    const std::string dir = freshDir(dirName);
    int error = 0;
    const plat::ProcHandle h = plat::procStart(line.data(), dir.c_str(), &error);
    EXPECT_GT(h, 0) << "error " << error;
    return h;
  }
};

TEST_F(ProcFaults, AFailedTerminationIsReportedAndTheProgramRunsOn) {
  const plat::ProcHandle h = start("terminate");
  ASSERT_GT(h, 0);
  // Only the first kill call fails, so the program keeps running and the wait with limit 0 times
  // out.
  plat::fault::failNth(Call::osKill, 1, ERROR_ACCESS_DENIED);
  int error = 0;
  EXPECT_FALSE(plat::procKill(h, 555, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  int code = -1;
  EXPECT_EQ(plat::procWait(h, 0, &code), plat::ProcWait::TimedOut) << "still running";
  // This second kill meets no fault, so it ends the program with 555, which the wait then reads
  // back as its code.
  ASSERT_TRUE(plat::procKill(h, 555, &error));
  EXPECT_EQ(plat::procWait(h, 60000, &code), plat::ProcWait::Ended);
  EXPECT_EQ(code, 555);
  plat::procClose(h);
}

TEST_F(ProcFaults, AFailedWaitReturnsAtOnceAndTheHandleCloses) {
  const plat::ProcHandle h = start("wait");
  ASSERT_GT(h, 0);
  HANDLE copy = nullptr;
  // A duplicate handle lets the program still be checked and ended after procClose has closed h.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(std::intptr_t{h}),
                              GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  plat::fault::failNth(Call::procWait, 1, ERROR_INVALID_HANDLE);
  int code = -1;
  EXPECT_EQ(plat::procWait(h, INFINITE, &code), plat::ProcWait::Failed);
  plat::procClose(h);
  DWORD info = 0;
  // GetHandleInformation fails on the old value only if procClose closed it despite the failed
  // wait.
  EXPECT_FALSE(GetHandleInformation(reinterpret_cast<HANDLE>(std::intptr_t{h}), &info))
      << "handle left open";
  EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still running";
  // The program is ended and waited for before the copy is closed, so it does not outlive the
  // case.
  TerminateProcess(copy, 1);
  WaitForSingleObject(copy, INFINITE);
  CloseHandle(copy);
}

}  // namespace
}  // namespace exectest
