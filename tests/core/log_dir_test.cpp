// The log directory: where the log file goes when one is set (by hand, or
// from the environment as a library reads it while it loads), how its path
// is joined, and the lines that are lost when it cannot be used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/logfile.h"
#include "jni/logdir.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace zelk::core;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The file name of the core's log (kErrorLogPath without its directory).
std::string logName() { return fs::path(kErrorLogPath).filename().string(); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void setVariable(const char* value) {
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableA(zelk::kLogDirVariable, value));
#else
  if (value == nullptr) {
    ASSERT_EQ(unsetenv(zelk::kLogDirVariable), 0);
  } else {
    ASSERT_EQ(setenv(zelk::kLogDirVariable, value, 1), 0);
  }
#endif
}

// A fresh directory of this test's own under the system's temporary one;
// the log directory is none again, the variable unset and the directory
// removed at the end.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("zelk-logdir-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zt::removeLog();
  }
  void TearDown() override {
    setLogDir(nullptr);
    setVariable(nullptr);
    zt::removeLog();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST(LogPath, JoinsTheFileNameToTheDirectory) {
  struct Case {
    const char* dir;
    const char* path;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {nullptr, "./svrError.log", "./svrError.log", "./svrError.log"},
      {"", ".\\svrError.log", ".\\svrError.log", ".\\svrError.log"},
      {"/var/log/zelk", "./svrError.log", "/var/log/zelk/svrError.log",
       "/var/log/zelk\\svrError.log"},
      {"/var/log/zelk/", "./cliError.log", "/var/log/zelk/cliError.log",
       "/var/log/zelk/cliError.log"},
      {"C:\\logs", ".\\runhost.log", "C:\\logs/.\\runhost.log", "C:\\logs\\runhost.log"},
      {"C:\\logs\\", ".\\runhost.log", "C:\\logs\\/.\\runhost.log", "C:\\logs\\runhost.log"},
      {"logs", "runhost.log", "logs/runhost.log", "logs\\runhost.log"},
  };
  for (const Case& c : cases) {
    char out[kLogPathRoom];
    ASSERT_TRUE(joinLogPath(c.dir, c.path, out, sizeof out)) << c.path;
    EXPECT_STREQ(out, kWindows ? c.windows : c.posix) << (c.dir ? c.dir : "(null)");
  }
}

TEST(LogPath, APathThatDoesNotFitIsRefused) {
  char out[16];
  EXPECT_TRUE(joinLogPath("/a", "./svrError.log", out, sizeof out));  // 15 bytes and the end
  EXPECT_FALSE(joinLogPath("/ab", "./svrError.log", out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(joinLogPath(nullptr, "./a-much-longer-name.log", out, sizeof out));
}

TEST_F(LogDir, LinesGoToTheDirectorySetAndBackWhenItIsUnset) {
  setLogDir(dir_.string().c_str());
  tcpError("in the directory", 1);
  EXPECT_NE(readAll(dir_ / logName()).find(":in the directory(1)"), std::string::npos);
  EXPECT_TRUE(zt::logLines().empty()) << "nothing in the current directory";

  setLogDir("");
  tcpError("here again", 2);
  ASSERT_EQ(zt::logLines().size(), 1u);
  EXPECT_EQ(readAll(dir_ / logName()).find("here again"), std::string::npos);
}

TEST_F(LogDir, ADirectoryNamedOutsideAsciiWorks) {
  const std::string name = "zelk-\xC3\xBC-\xE6\x97\xA5";  // u-umlaut, a CJK character
  const fs::path sub = dir_ / fs::u8path(name);
  std::error_code made;
  fs::create_directories(sub, made);
  // Some file systems take no such name at all (the i686 test machine's):
  // nothing to write to there, for zelk or anyone.
  if (made) GTEST_SKIP() << "this file system takes no such name: " << made.message();
  setLogDir((dir_.string() + (kWindows ? "\\" : "/") + name).c_str());
  tcpError("non-ascii", 3);
  EXPECT_NE(readAll(sub / logName()).find(":non-ascii(3)"), std::string::npos);
}

TEST_F(LogDir, LinesAreLostWhenTheDirectoryCannotBeUsed) {
  // Missing, and too long for a path: the line is lost (writeLog's 0), and
  // nothing goes to the current directory instead.
  const std::string missing = (dir_ / "not-there").string();
  const std::string tooLong(kLogPathRoom, 'd');
  for (const std::string& d : {missing, tooLong}) {
    setLogDir(d.c_str());
    EXPECT_EQ(writeLog(kErrorLogPath, "lost", 4), 0) << d.size();
    EXPECT_TRUE(zt::logLines().empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "not-there"));
  setLogDirUnusable();
  EXPECT_EQ(writeLog(kErrorLogPath, "lost", 5), 0);
  EXPECT_TRUE(zt::logLines().empty());
}

TEST_F(LogDir, TheLoadReadsTheEnvironmentWithoutAJvm) {
  struct Case {
    bool set;
    std::string value;
    bool inDir;  // else in the current directory
  };
  const Case cases[] = {
      {true, dir_.string(), true},
      {true, "", false},  // empty counts as not set
      {false, "", false},
  };
  for (const Case& c : cases) {
    zt::removeLog();
    fs::remove(dir_ / logName());
    setVariable(c.set ? c.value.c_str() : nullptr);
    EXPECT_EQ(zelk::loadLogDir(nullptr, kErrorLogPath), zelk::kJniVersion);
    tcpError("loaded", 6);
    EXPECT_EQ(fs::exists(dir_ / logName()), c.inDir) << c.value;
    EXPECT_EQ(zt::logLines().size(), c.inDir ? 0u : 1u) << c.value;
  }
}

TEST_F(LogDir, AVariableTooLongForAPathLosesTheLines) {
  const std::string tooLong(kLogPathRoom + 10, 'v');
  setVariable(tooLong.c_str());
  EXPECT_EQ(zelk::loadLogDir(nullptr, kErrorLogPath), zelk::kJniVersion);
  EXPECT_EQ(writeLog(kErrorLogPath, "lost", 7), 0);
  EXPECT_TRUE(zt::logLines().empty());
}

}  // namespace
