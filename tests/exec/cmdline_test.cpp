// Command-line splitting by the Windows C runtime's rules, where the started
// program cannot show it: the program word, blank lines, a small buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// Runs plat::splitCommandLine into a buffer of size bytes. A negative count means the words did
// not fit and comes back as the single word "(overflow)". Otherwise the n words lie back to back,
// each ended by a NUL, and each is read by stepping past its text and its terminator.
std::vector<std::string> split(const char* line, int size = 1024) {
  std::vector<char> out(static_cast<std::size_t>(size));
  int n = plat::splitCommandLine(line, out.data(), size);
  std::vector<std::string> words;
  if (n < 0) return {"(overflow)"};
  const char* p = out.data();
  for (int i = 0; i < n; ++i) {
    words.emplace_back(p);
    p += words.back().size() + 1;
  }
  return words;
}

TEST(CmdLine, TheProgramWordOnlyGroupsQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(R"(C:\dir\prog.exe a)"), (V{R"(C:\dir\prog.exe)", "a"}));
  // In the program word a quote only opens or closes a group, and the backslash before it stays a
  // plain character.
  EXPECT_EQ(split(R"("C:\my dir\"prog a)"), (V{R"(C:\my dir\prog)", "a"}));
  EXPECT_EQ(split(R"("my prog")"), (V{"my prog"}));
  EXPECT_EQ(split(" \t prog\targ"), (V{"prog", "arg"}));
  EXPECT_EQ(split(R"("" a)"), (V{"", "a"}));
}

TEST(CmdLine, BlankLinesHaveNoWords) {
  EXPECT_TRUE(split("").empty());
  EXPECT_TRUE(split(" \t  ").empty());
}

TEST(CmdLine, ASmallBufferIsReportedNotOverrun) {
  // "prog abc" needs 4+1+3+1 = 9 bytes with both terminators, so 9 fits and 8 overflows; "prog"
  // alone needs 5, so 4 overflows.
  EXPECT_EQ(split("prog abc", 9), (std::vector<std::string>{"prog", "abc"}));
  EXPECT_EQ(split("prog abc", 8), (std::vector<std::string>{"(overflow)"}));
  EXPECT_EQ(split("prog", 4), (std::vector<std::string>{"(overflow)"}));
}

}  // namespace
