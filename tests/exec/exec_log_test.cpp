// The launcher log across one load of the library: run alone in a process of
// its own (ctest entry exec-log), since only the first line of a load
// truncates.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/exec/exec_fixture.h"

namespace exectest {
namespace {

TEST(ExecLog, FirstLineOfALoadTruncatesLaterLinesAppend) {
  { std::ofstream("runhost.log", std::ios::binary) << "a line from an earlier run\n"; }
  Launcher l;
  const std::string dir = freshDir("log");
  EXPECT_EQ(l.execute("zelk-no-such-program-4711", dir), -1);
  const std::string line =
      std::string("(err)zelkExec:exExecute() CreateProcess() failed:2 ") + kLineEnd;
  EXPECT_EQ(readFile("runhost.log"), line);
  EXPECT_EQ(l.execute("zelk-no-such-program-4712", dir), -1);
  EXPECT_EQ(readFile("runhost.log"), line + line);

  // A log that cannot be opened loses the line; the next one is appended.
  fs::remove("runhost.log");
  fs::create_directory("runhost.log");
  EXPECT_EQ(l.execute("zelk-no-such-program-4713", dir), -1);
  fs::remove("runhost.log");
  EXPECT_EQ(l.execute("zelk-no-such-program-4714", dir), -1);
  EXPECT_EQ(readFile("runhost.log"), line);
}

}  // namespace
}  // namespace exectest
