// The log file in a directory that others may write to: a name planted at
// the log's path (a symbolic link, a hard link, a FIFO) never takes a line
// or aims one at another file, a log that starts afresh empties only the
// process's own file, a new log is not for every reader; and the log
// directory's check, said at load and kept for the exports.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/logfile.h"
#include "jni/logdir.h"
#include "platform/errtext.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zelk::core;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr int kNoSuchFile = ERROR_FILE_NOT_FOUND;
constexpr int kNoSuchPath = ERROR_PATH_NOT_FOUND;
constexpr int kNotADirectory = ERROR_DIRECTORY;
constexpr int kRefused = ERROR_ACCESS_DENIED;
#else
constexpr int kNoSuchFile = ENOENT;
constexpr int kNoSuchPath = ENOENT;
constexpr int kNotADirectory = ENOTDIR;
constexpr int kRefused = EACCES;
#endif

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A symbolic link at link to target; false when this system will not make
// one (Windows without the right; Wine, which makes a plain file instead).
bool symlinkTo(const fs::path& target, const fs::path& link) {
#if defined(_WIN32)
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), kUnprivileged)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return true;
  }
  DeleteFileW(link.wstring().c_str());
  return false;
#else
  std::error_code e;
  fs::create_symlink(target, link, e);
  return !e;
#endif
}

// A fresh directory of this test's own as the log directory; the log
// directory is none again at the end, the seam disarmed.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::absolute(fs::path(std::string("zelk-logfile-") + info->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setLogDir(dir_.string().c_str());
    plat::fault::reset();
  }
  void TearDown() override {
    plat::fault::reset();
    setLogDir(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One line to the log named name in the directory; fresh: as the first
  // line of a load of a log that starts afresh. appendLogLine's result.
  int line(const char* name, const std::string& text, bool fresh = false) {
    int begun = 0;
    return appendLogLine(name, text.data(), text.size(), fresh ? &begun : nullptr);
  }

  fs::path dir_;
};

// Plants a link at the log's path (a symbolic one, or a hard one) to a
// victim elsewhere before the first line, for a log that appends and one
// that starts afresh (as the process library's runhost.log): the victim
// keeps its content, and the line is lost.
void plantedLinkTakesNoLine(const fs::path& dir, bool symbolic,
                            const std::function<int(bool)>& firstLine) {
  const fs::path victim = dir / "elsewhere" / "victim.txt";
  fs::create_directories(victim.parent_path());
  for (bool fresh : {false, true}) {
    writeAll(victim, "the victim's own line\n");
    const fs::path log = dir / "svrError.log";
    fs::remove(log);
    if (symbolic) {
      if (!symlinkTo(victim, log)) {
        GTEST_SKIP() << "this system makes no symbolic link here (Wine makes a plain file)";
      }
    } else {
      std::error_code e;
      fs::create_hard_link(victim, log, e);
      ASSERT_FALSE(e) << e.message();
    }
    EXPECT_EQ(firstLine(fresh), 0) << "fresh " << fresh;
    EXPECT_EQ(readAll(victim), "the victim's own line\n") << "fresh " << fresh;
    EXPECT_EQ(symbolic, fs::is_symlink(fs::symlink_status(log)));
  }
}

TEST_F(LogFile, ASymbolicLinkPlantedAtTheLogsPathIsNeverFollowed) {
  plantedLinkTakesNoLine(dir_, true,
                         [this](bool fresh) { return line("./svrError.log", "aimed\n", fresh); });
}

TEST_F(LogFile, AHardLinkPlantedAtTheLogsPathIsNeverWritten) {
  plantedLinkTakesNoLine(dir_, false,
                         [this](bool fresh) { return line("./svrError.log", "aimed\n", fresh); });
}

#if !defined(_WIN32)
TEST_F(LogFile, AFifoAtTheLogsPathNeitherHoldsTheLogNorTakesALine) {
  const fs::path fifo = dir_ / "svrError.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // Nobody reads: the open would wait for a reader forever, with the log
  // lock held.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(line("./svrError.log", "into a pipe\n"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Somebody reads: the open succeeds, and the file is refused all the same.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(line("./svrError.log", "into a pipe\n"), 0);
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "a line went into the pipe";
  close(reader);
}

TEST_F(LogFile, ANewLogIsReadableByItsOwnerAndGroupAtMost) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{022, 0640}, Case{077, 0600}, Case{0, 0640}}) {
    fs::remove(dir_ / "svrError.log");
    const mode_t old = umask(c.umask);
    EXPECT_GT(line("./svrError.log", "new\n"), -1);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "svrError.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
}

TEST_F(LogFile, AFreshStartLeavesAnotherUsersFileWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path log = dir_ / "runhost.log";
  writeAll(log, "another user's line\n");
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);  // nobody
  EXPECT_EQ(line("./runhost.log", "appended\n", true), 0);
  EXPECT_EQ(readAll(log), "another user's line\nappended\n");
}
#endif

TEST_F(LogFile, AFreshStartEmptiesTheProcesssOwnFile) {
  const fs::path log = dir_ / "runhost.log";
  writeAll(log, "an earlier load's line\n");
  EXPECT_EQ(line("./runhost.log", "first\n", true), 0);
  EXPECT_EQ(line("./runhost.log", "second\n"), 0);
  // Text mode: a line feed is the platform's line end.
  std::ifstream in(log);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  EXPECT_EQ(first.substr(0, 5), "first");
  EXPECT_EQ(second.substr(0, 6), "second");
}

TEST_F(LogFile, AFailedLookOrTruncationIsNoFailureOfTheCaller) {
  if (!plat::fault::kEnabled) GTEST_SKIP() << "built without the fault seam";
  // The look at the opened file fails: the line is lost, nothing else.
  plat::fault::failNth(plat::fault::Call::osFileCheck, 1, EIO);
  EXPECT_EQ(line("./cliError.log", "lost\n"), 0);
  EXPECT_EQ(readAll(dir_ / "cliError.log"), "");
  // The truncation fails: the old lines stay, the new one is appended.
  plat::fault::reset();
  writeAll(dir_ / "runhost.log", "kept\n");
  plat::fault::failNth(plat::fault::Call::osTruncate, 1, EIO);
  EXPECT_EQ(line("./runhost.log", "added\n", true), 0);
  EXPECT_EQ(plat::fault::firedCount(), 1u);
  const std::string now = readAll(dir_ / "runhost.log");
  EXPECT_EQ(now.rfind("kept\n", 0), 0u) << now;
  EXPECT_NE(now.find("added"), std::string::npos) << now;
}

// ------------------------------------------------------ the log directory --

TEST_F(LogFile, TheDirectorysCheckSaysWhyNoLogCanBeWritten) {
  writeAll(dir_ / "a-file", "x");
  struct Case {
    std::string dir;
    int error;
  };
  const Case cases[] = {
      {dir_.string(), 0},
      {"", 0},  // the current directory
      {(dir_ / "not-there").string(), kNoSuchFile},
      {(dir_ / "not-there" / "below").string(), kNoSuchPath},
      {(dir_ / "a-file").string(), kNotADirectory},
  };
  char shown[kLogPathRoom];
  for (const Case& c : cases) {
    setLogDir(c.dir.c_str());
    EXPECT_EQ(logDirStatus(shown, sizeof shown), c.error) << c.dir;
    EXPECT_EQ(std::string(shown), c.dir);
  }
  setLogDirUnusable();  // too long for a path
  EXPECT_EQ(logDirStatus(shown, sizeof shown), plat::kNameTooLong);
  // A directory the system refuses (as root only a read-only mount would).
  if (plat::fault::kEnabled) {
    setLogDir(dir_.string().c_str());
    plat::fault::failNth(plat::fault::Call::osDirCheck, 1, kRefused);
    EXPECT_EQ(logDirStatus(shown, sizeof shown), kRefused);
  }
}

TEST_F(LogFile, TheLoadSaysOnceWhenTheLogCannotBeWrittenThere) {
  const std::string missing = (dir_ / "not-there").string();
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableA(zelk::kLogDirVariable, missing.c_str()));
#else
  ASSERT_EQ(setenv(zelk::kLogDirVariable, missing.c_str(), 1), 0);
#endif
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zelk::loadLogDir(nullptr, "./svrError.log"), zelk::kJniVersion);
  const std::string said = ::testing::internal::GetCapturedStderr();
  char why[256];
  plat::errorText(kNoSuchFile, why, sizeof why);
  EXPECT_EQ(said, "zelk: svrError.log cannot be written in the log directory " + missing + ": " +
                      why + " (error " + std::to_string(kNoSuchFile) + "); its lines are lost\n");
  // A directory that takes the log: nothing said.
#if defined(_WIN32)
  SetEnvironmentVariableA(zelk::kLogDirVariable, dir_.string().c_str());
#else
  setenv(zelk::kLogDirVariable, dir_.string().c_str(), 1);
#endif
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zelk::loadLogDir(nullptr, "./svrError.log"), zelk::kJniVersion);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
#if defined(_WIN32)
  SetEnvironmentVariableA(zelk::kLogDirVariable, nullptr);
#else
  unsetenv(zelk::kLogDirVariable);
#endif
}

}  // namespace
