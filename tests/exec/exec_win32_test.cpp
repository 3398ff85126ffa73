// The launcher's Windows side: the command line reaches CreateProcess as it
// came, cmd.exe as a program, exit codes beyond a byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/win32/process_seam.h"
#include "tests/exec/exec_fixture.h"

namespace exectest {
namespace {

// Finds the first "key=" anywhere in the report, not only at a line start, and returns the text up
// to the next newline, or to the end when none follows; "(missing)" when the key is absent.
std::string field(const std::string& report, const std::string& key) {
  std::size_t pos = report.find(key + "=");
  if (pos == std::string::npos) return "(missing)";
  std::size_t end = report.find('\n', pos);
  return report.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

TEST(ExecWin32, CmdExitCodeAndDirectoryListing) {
  Launcher l;
  const std::string dir = freshDir("listing");
  { std::ofstream(fs::path(dir) / "marker.txt") << "x"; }
  const jlong exit7 = l.execute("cmd.exe /c exit 7", dir);
  ASSERT_GT(exit7, 0);
  EXPECT_EQ(l.wait(exit7, -1), 7);

  const jlong list = l.execute("cmd.exe /c dir /b > listing.txt", dir);
  ASSERT_GT(list, 0);
  EXPECT_EQ(l.wait(list, -1), 0);
  EXPECT_NE(readFile(fs::path(dir) / "listing.txt").find("marker.txt"), std::string::npos);

  // Exit codes above 255 come back whole, so a program's own 555 cannot be told from the 555 that
  // jnTerm gives for a program it ended.
  const jlong big = l.execute("cmd.exe /c exit 555", dir);
  ASSERT_GT(big, 0);
  EXPECT_EQ(l.wait(big, -1), 555) << "a program's 555 looks like the library's";
}

TEST(ExecWin32, TheCommandLineReachesTheSystemAsItCame) {
  Launcher l;
  const std::string dir = freshDir("cmdline");
  // Doubled blanks, a quoted pair, a tab, a backslash before a quote and a trailing blank: any
  // rewriting of the line by the launcher would change the probe's reported cmdline.
  const std::string command = probe() + "  \"a  b\"\tc\\\" ";
  const jlong h = l.execute(command, dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  const std::string report = readFile(fs::path(dir) / "probe.out");
  EXPECT_EQ(field(report, "cmdline"), command) << report;
}

// Every argument of CreateProcessA, through the backend's seam.
struct SeenCall {
  int calls = 0;
  bool noApplicationName = false;
  // Kept as a pointer so the test can check that the caller's own buffer was passed, not a copy.
  char* commandLine = nullptr;
  std::string commandText;
  bool noSecurityAttributes = false;
  BOOL inherit = FALSE;
  DWORD flags = 0;
  // Starts non-null so that a recorded null proves the call passed no environment block.
  void* environment = reinterpret_cast<void*>(1);
  std::string directory;
  STARTUPINFOA si{};
  std::string title;
  bool processInfoZeroed = false;
};
// Shared by the seam function and the tests; SetUp resets all three before each test.
SeenCall seen;
HANDLE fakeThread = nullptr;
bool fakeSucceeds = false;

// Stands in for CreateProcessA. It records every argument, then either fails with last error 1234
// or hands back 0x7ff8 as the process handle and fakeThread as the thread handle.
BOOL WINAPI recordCreateProcess(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES pa,
                                LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env,
                                LPCSTR dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
  ++seen.calls;
  seen.noApplicationName = app == nullptr;
  seen.commandLine = cmd;
  // Copied at once, since the buffer belongs to the caller.
  seen.commandText = cmd;
  seen.noSecurityAttributes = pa == nullptr && ta == nullptr;
  seen.inherit = inherit;
  seen.flags = flags;
  seen.environment = env;
  seen.directory = dir;
  // The title pointer is copied with the struct, so its text is copied too while it is still
  // valid.
  seen.si = *si;
  seen.title = si->lpTitle != nullptr ? si->lpTitle : "(null)";
  PROCESS_INFORMATION zero{};
  seen.processInfoZeroed = std::memcmp(pi, &zero, sizeof zero) == 0;
  if (!fakeSucceeds) {
    SetLastError(1234);
    return FALSE;
  }
  pi->hProcess = reinterpret_cast<HANDLE>(std::intptr_t{0x7ff8});
  pi->hThread = fakeThread;
  return TRUE;
}

class CreateProcessSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = SeenCall{};
    fakeSucceeds = false;
    plat::win32::createProcessA = &recordCreateProcess;
  }
  // Restores the real function so later tests start real programs.
  void TearDown() override { plat::win32::createProcessA = &::CreateProcessA; }
};

TEST_F(CreateProcessSeam, ArgumentsAreTheLaunchersOwn) {
  struct Case {
    std::string command, title;
  };
  // The title is the first word ended by a space, at most 63 characters: 64 'b's and " x" give 63
  // 'b's; blanks only give an empty title.
  const Case cases[] = {
      {"cmd.exe /c exit 7", "cmd.exe"},
      {"   prog.exe  a b", "prog.exe"},
      {"\tprog.exe a", "\tprog.exe"},  // only spaces are blanks
      {"     ", ""},
      {std::string(63, 'a') + " x", std::string(63, 'a')},
      {std::string(64, 'b') + " x", std::string(63, 'b')},
      {std::string(200, 'c'), std::string(63, 'c')},
  };
  for (const Case& c : cases) {
    seen = SeenCall{};
    char buffer[512] = {};
    std::memcpy(buffer, c.command.data(), c.command.size());
    int error = 0;
    // With the seam failing, procStart reports no process and passes the system's code out through
    // error.
    EXPECT_EQ(plat::procStart(buffer, "C:\\work dir", &error), plat::kNoProcess);
    EXPECT_EQ(error, 1234);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.noApplicationName);
    EXPECT_EQ(seen.commandLine, buffer) << "the caller's buffer itself, leading blanks included";
    EXPECT_EQ(seen.commandText, c.command);
    EXPECT_TRUE(seen.noSecurityAttributes);
    EXPECT_EQ(seen.inherit, TRUE);
    EXPECT_EQ(seen.flags, DWORD{CREATE_NO_WINDOW});
    EXPECT_EQ(seen.environment, nullptr);
    EXPECT_EQ(seen.directory, "C:\\work dir");
    EXPECT_EQ(seen.title, c.title) << c.command;
    EXPECT_TRUE(seen.processInfoZeroed);
    // A zeroed STARTUPINFO but for its size and title.
    STARTUPINFOA expected{};
    expected.cb = sizeof expected;
    expected.lpTitle = seen.si.lpTitle;
    // The whole struct is compared, so every other field must be zero.
    EXPECT_EQ(std::memcmp(&seen.si, &expected, sizeof expected), 0);
  }
}

TEST_F(CreateProcessSeam, TheThreadHandleIsClosedAtOnce) {
  // An event serves as the thread handle; once it is closed, GetHandleInformation fails on it.
  fakeThread = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(fakeThread, nullptr);
  fakeSucceeds = true;
  char buffer[512] = "prog.exe";
  int error = 0;
  // The process handle is returned as the seam gave it.
  EXPECT_EQ(plat::procStart(buffer, "C:\\", &error), 0x7ff8);
  DWORD info = 0;
  EXPECT_FALSE(GetHandleInformation(fakeThread, &info)) << "thread handle left open";
}

}  // namespace
}  // namespace exectest
