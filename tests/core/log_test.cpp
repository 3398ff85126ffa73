// The error log: line format, time stamp, and a log that cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support.h"

using namespace zelk::core;

namespace {

// fixedClock copies this value into the log's time slot, so every stamp shows whatever the last
// FixedClock stored here.
plat::LocalTime g_fixed{};
void fixedClock(plat::LocalTime* t) { *t = g_fixed; }

// Scoped clock: the constructor stores the time and installs fixedClock, and the destructor hands
// setLogClock nullptr so later tests are not left on a fixed time.
struct FixedClock {
  explicit FixedClock(plat::LocalTime t) {
    g_fixed = t;
    setLogClock(fixedClock);
  }
  ~FixedClock() { setLogClock(nullptr); }
};

TEST(Log, LineIsStampNameAndNumberWithZeroPadding) {
  struct Case {
    plat::LocalTime t;
    const char* msg;
    int number;
    const char* line;
  };
  // The stamp is seventeen zero-padded digits: year, month, day, hour, minute, second and three of
  // milliseconds, so {2026,1,1,0,9,5,7} gives 20260101000905007; the number follows in
  // parentheses, INT32_MIN included.
  const Case cases[] = {
      {{2026, 1, 1, 0, 9, 5, 7},
       "comTcpFunc:tcpSend() failed",
       104,
       "20260101000905007:comTcpFunc:tcpSend() failed(104)"},
      {{1999, 12, 31, 23, 59, 59, 999},
       "comTcpFunc:timeExit() rem-time",
       -37,
       "19991231235959999:comTcpFunc:timeExit() rem-time(-37)"},
      {{2030, 6, 9, 7, 0, 0, 0}, "x", INT32_MIN, "20300609070000000:x(-2147483648)"},
  };
  for (const Case& c : cases) {
    // Removing the log first makes this case's line the only one in the file.
    zt::removeLog();
    FixedClock clock(c.t);
    tcpError(c.msg, c.number);
    auto lines = zt::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST(Log, LinesAppendAndEndWithThePlatformsLineEnd) {
  zt::removeLog();
  tcpError("first", 1);
  tcpError("second", 2);
  std::FILE* f = std::fopen(kErrorLogPath, "rb");
  ASSERT_NE(f, nullptr);
  std::string raw;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  std::fclose(f);
#if defined(_WIN32)
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif

  // Two 17-character stamps, the two message tails and one line end per line; a missing or doubled
  // line end changes the size.
  ASSERT_EQ(raw.size(), 2 * 17 + std::string(":first(1)").size() +
                            std::string(":second(2)").size() + 2 * eol.size());
  // The first line's stamp is exactly 17 bytes, so ":first(1)" and its line end start at offset
  // 17.
  EXPECT_EQ(raw.substr(17, 9 + eol.size()), ":first(1)" + eol);
  EXPECT_EQ(raw.substr(raw.size() - eol.size()), eol);
}

TEST(Log, OverlongLineIsCutToTheBufferKeepingItsLineEnd) {
  zt::removeLog();
  // Far longer than the line buffer, so the written line must be cut.
  std::string huge(5000, 'm');
  tcpError(huge.c_str(), 1);
  auto lines = zt::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 4094u);  // 4095 characters with the line feed
}

TEST(Log, UnwritableLogChangesNothingElse) {
  zt::removeLog();
  // A directory where the log file should be: the open fails, even as root.
  std::filesystem::create_directory(kErrorLogPath);
  // writeLog returns 0 even though the file cannot be opened.
  EXPECT_EQ(writeLog(kErrorLogPath, "lost", 1), 0);

  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  setConnSocket(rec, pair.a);
  // Handing the socket to the record stops Pair's destructor from closing it too; the record's
  // release deals with it.
  pair.a = plat::kNoSocket;
  rec->comp = 4;
  // A header claiming length -5 makes the receive fail; comp must stay 4 and the send must still
  // succeed while the log cannot be written.
  auto bad = zt::header(-5, 1);
  zt::sendAll(pair.b, bad.data(), 8);
  EXPECT_EQ(tcpRecv(rec), -1);
  EXPECT_EQ(rec->comp, 4);
  auto good = zt::header(1, 2);
  good.push_back('k');
  setFrameLength(rec, 1);
  EXPECT_EQ(tcpSend(rec), 0);
  releaseTcp(rec);
  // The directory sits where the log belongs; removing it lets later tests write the log again.
  std::filesystem::remove(kErrorLogPath);
}

}  // namespace
