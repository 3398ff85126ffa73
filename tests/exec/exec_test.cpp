// The launcher's exports through a fake JNIEnv, on every platform: lengths and
// arrays, the interpreter, starting a program in a directory with its
// arguments, waiting, ending, refused handles, the start-failure log line.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/exec/exec_fixture.h"

namespace exectest {
namespace {

// The "arg=" lines of a probe report.
std::vector<std::string> probeArgs(const std::string& report) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < report.size()) {
    std::size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(pos, end - pos);
    if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
    pos = end + 1;
  }
  return args;
}

std::string probeField(const std::string& report, const std::string& key) {
  std::size_t pos = report.find("\n" + key + "=");
  if (report.rfind(key + "=", 0) == 0)
    pos = 0;
  else if (pos == std::string::npos)
    return "(missing)";
  else
    ++pos;
  std::size_t end = report.find('\n', pos);
  return report.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

std::string padded(std::string s, std::size_t size) {
  s.resize(size, ' ');
  return s;
}

// ------------------------------------------------------------ lengths, arrays --

TEST(ExecLengths, SystemRefusesLengthsOutside1To511) {
  Launcher l;
  // Would leave ran.txt behind if it ever reached the interpreter.
  const std::string command = padded("echo x> ran.txt", 512);
  for (jint length : {0, 512, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(l.system(command, length), -1) << "length " << length;
  }
  EXPECT_FALSE(fs::exists("ran.txt"));
  EXPECT_EQ(l.system(padded("exit 5", 511)), 5) << "511 bytes are accepted";
}

TEST(ExecLengths, ExecuteTestsTheCommandLengthFirst) {
  struct Case {
    jint commandLength, directoryLength;
    jlong expected;
  };
  const Case cases[] = {
      {0, 10, -1}, {512, 10, -1}, {-1, 10, -1}, {0, 0, -1},   {512, 512, -1},
      {10, 0, -2}, {10, 512, -2}, {10, -7, -2}, {511, 0, -2},
  };
  const std::string dir = freshDir("lengths");
  // The probe would write probe.out into dir if it ever started.
  const std::string command = padded(probe(), 512);
  const std::string directory = padded(dir, 512);
  fs::remove("runhost.log");
  Launcher l;
  for (const Case& c : cases) {
    EXPECT_EQ(l.execute(command, c.commandLength, directory, c.directoryLength), c.expected)
        << "lengths " << c.commandLength << ", " << c.directoryLength;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir) / "probe.out"));
  EXPECT_FALSE(fs::exists("runhost.log")) << "refused lengths are not logged";

  // 511 bytes of command (the probe and blanks) are accepted.
  const jlong h =
      l.execute(padded(probe(), 511), static_cast<jint>(511), dir, static_cast<jint>(dir.size()));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "probe.out"));
}

TEST(ExecLengths, NullAndShortArraysAreRefusedLikeBadLengths) {
  fakejni::Env env;
  JNIEnv* jni = env.jni();
  const std::string dir = freshDir("arrays");
  jbyteArray command = env.array(probe());
  jbyteArray directory = env.array(dir);
  const jint cl = static_cast<jint>(probe().size());
  const jint dl = static_cast<jint>(dir.size());

  // Null: refused before any JNI call, nothing pending.
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnSystem(jni, nullptr, nullptr, 5), -1);
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnExecute(jni, nullptr, nullptr, cl, directory, dl), -1);
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnExecute(jni, nullptr, command, cl, nullptr, dl), -2);
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnExecute(jni, nullptr, nullptr, cl, nullptr, 0), -1);
  EXPECT_EQ(env.pending(), fakejni::Exception::None);

  // Shorter than the length: the copy fails, the exception stays for Java,
  // and (the fake aborts otherwise) no JNI call follows it.
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnSystem(jni, nullptr, env.array("exit 0"), 7), -1);
  EXPECT_EQ(env.pending(), fakejni::Exception::ArrayIndexOutOfBounds);
  env.clearPending();
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnExecute(jni, nullptr, command, cl + 1, directory, dl),
            -1);
  EXPECT_EQ(env.pending(), fakejni::Exception::ArrayIndexOutOfBounds);
  env.clearPending();
  EXPECT_EQ(Java_marlovex_corvane_zelkExec_jnExecute(jni, nullptr, command, cl, directory, dl + 1),
            -2);
  EXPECT_EQ(env.pending(), fakejni::Exception::ArrayIndexOutOfBounds);
  env.clearPending();
  EXPECT_FALSE(fs::exists(fs::path(dir) / "probe.out"));
}

// ---------------------------------------------------------------- jnSystem --

TEST(ExecSystem, ReturnsTheInterpretersExitStatus) {
  Launcher l;
  EXPECT_EQ(l.system("exit 3"), 3);
  EXPECT_EQ(l.system("exit 0"), 0);
  // A zero byte ends the text.
  EXPECT_EQ(l.system(std::string_view("exit 4\0exit 5", 13)), 4);
  // The interpreter runs in the caller's directory.
  fs::remove("made-by-system.txt");
  EXPECT_EQ(l.system("echo x> made-by-system.txt"), 0);
  EXPECT_TRUE(fs::exists("made-by-system.txt"));
}

// --------------------------------------------------------------- jnExecute --

TEST(ExecExecute, StartsInTheDirectoryWithTheEnvironment) {
  Launcher l;
  const std::string dir = freshDir("cwd");
  setEnv("ZELK_PROBE_ENV", "inherited");
  const jlong h = l.execute(probe() + " one", dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, -1), 0);
  const std::string report = readFile(fs::path(dir) / "probe.out");
  EXPECT_EQ(fs::path(probeField(report, "cwd")), fs::path(dir)) << report;
  EXPECT_EQ(probeField(report, "env"), "inherited");
  EXPECT_EQ(probeArgs(report), std::vector<std::string>{"one"});
}

// Inheritable handles (descriptors without close-on-exec) pass to the program.
TEST(ExecExecute, TheProgramInheritsInheritableHandles) {
  Launcher l;
  const std::string dir = freshDir("inherit");
  const std::string file = (fs::path(dir) / "written.txt").string();
  const std::intptr_t h = openInheritable(file);
  ASSERT_NE(h, -1);
  const jlong p = l.execute(probe() + " write " + std::to_string(h) + " inherited", dir);
  ASSERT_GT(p, 0);
  EXPECT_EQ(l.wait(p, -1), 0);
  closeInheritable(h);
  EXPECT_EQ(readFile(file), "inherited");
}

// The program gets its arguments as the Windows C runtime splits them; POSIX
// splits them itself, Windows leaves it to the program's own runtime.
TEST(ExecExecute, ArgumentsFollowTheRuntimeRules) {
  struct Case {
    const char* args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"(one two)", {"one", "two"}},
      {"x\ty", {"x", "y"}},
      {R"("two words" x)", {"two words", "x"}},
      {R"("a b"c"d e")", {"a bcd e"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},
      {R"("" x)", {"", "x"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("open to the end)", {"open to the end"}},
      {"x   ", {"x"}},
  };
  Launcher l;
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = freshDir("split" + std::to_string(n++));
    const jlong h = l.execute(probe() + " " + c.args, dir);
    ASSERT_GT(h, 0) << c.args;
    EXPECT_EQ(l.wait(h, -1), 0) << c.args;
    EXPECT_EQ(probeArgs(readFile(fs::path(dir) / "probe.out")), c.expected) << c.args;
  }
}

// --------------------------------------------------------- start failures --

const std::regex kStartFailedLine(
    R"(\(err\)zelkExec:exExecute\(\) CreateProcess\(\) failed:-?[0-9]+ \r?\n)");

std::string startFailedLine(int code) {
  return "(err)zelkExec:exExecute() CreateProcess() failed:" + std::to_string(code) + " " +
         kLineEnd;
}

TEST(ExecStartFailure, MissingProgramLogsTheSystemsCode) {
  Launcher l;
  fs::remove("runhost.log");
  const std::string dir = freshDir("missing");
  EXPECT_EQ(l.execute("zelk-no-such-program-4711 arg", dir), -1);
  // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
  EXPECT_EQ(readFile("runhost.log"), startFailedLine(2));
}

TEST(ExecStartFailure, MissingDirectoryAndBlankCommandAreLogged) {
  Launcher l;
  const std::string missingDir = (fs::absolute("no-such-dir-4711")).string();
  fs::remove_all(missingDir);
  fs::remove("runhost.log");
  EXPECT_EQ(l.execute(probe(), missingDir), -1);
  const int expected = kWindows ? 267 /* ERROR_DIRECTORY */ : 2 /* ENOENT */;
  EXPECT_EQ(readFile("runhost.log"), startFailedLine(expected));

  // Blanks only: an empty title, no program; the start fails and is logged.
  fs::remove("runhost.log");
  EXPECT_EQ(l.execute("     ", freshDir("blank")), -1);
  EXPECT_TRUE(std::regex_match(readFile("runhost.log"), kStartFailedLine))
      << readFile("runhost.log");
}

// A failed start stays with the thread that made it: step 1, the system's
// code and the line as the log got it, without its line end. Threads that
// fail at once with different codes each find their own; the next start
// forgets it.
TEST(ExecStartFailure, TheThreadKeepsItsOwnFailedStart) {
  auto failure = [](Launcher& l) {
    return Java_marlovex_corvane_zelkExec_jnLastFailure(l.env.jni(), nullptr);
  };
  auto line = [](Launcher& l) {
    jbyteArray a = Java_marlovex_corvane_zelkExec_jnFailureLine(l.env.jni(), nullptr);
    return a ? l.env.text(a) : std::string("(none)");
  };
  const int missingDirCode = kWindows ? 267 : 2;
  const std::string missingDir = fs::absolute("no-such-dir-4712").string();
  fs::remove_all(missingDir);
  const std::string dir = freshDir("causes");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Launcher l;
      for (int i = 0; i < 25; ++i) {
        const bool noDir = (t + i) % 2 == 0;
        const jlong h = noDir ? l.execute(probe(), missingDir)
                              : l.execute("zelk-no-such-program-" + std::to_string(t), dir);
        const int code = noDir ? missingDirCode : 2;
        wrong += h != -1 || failure(l) != ((jlong{1} << 32) | code) ||
                 line(l) + kLineEnd != startFailedLine(code);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  std::thread([&] {
    Launcher fresh;
    EXPECT_EQ(failure(fresh), 0) << "a thread that made no start keeps none";
    EXPECT_EQ(line(fresh), "(none)");
  }).join();
  Launcher l;
  EXPECT_EQ(l.execute("zelk-no-such-program", dir), -1);
  EXPECT_EQ(failure(l), (jlong{1} << 32) | 2);
  const jlong h = l.execute(probe() + " sleep 0 0", dir);
  ASSERT_GT(h, 0);
  EXPECT_EQ(failure(l), 0) << "forgotten by the next start";
  EXPECT_EQ(l.wait(h, -1), 0);
  jbyteArray text = Java_marlovex_corvane_zelkExec_jnErrorText(l.env.jni(), nullptr, 2);
  EXPECT_FALSE(l.env.text(text).empty());
}

// ---------------------------------------------------- jnWait and jnTerm --

TEST(ExecWait, ZeroTestsOnceAndTheHandleStaysOpenUntilTheEnd) {
  Launcher l;
  const jlong h = l.execute(sleeper(400, 6), freshDir("wait0"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, 0), -9999);
  EXPECT_EQ(l.wait(h, 20), -9999) << "still running, handle still open";
  EXPECT_EQ(l.wait(h, -1), 6);
}

TEST(ExecWait, ZeroOnAnEndedProcessGivesItsCode) {
  Launcher l;
  const jlong h = l.execute(sleeper(0, 4), freshDir("wait-ended"));
  ASSERT_GT(h, 0);
  waitEndedKeepOpen(h);
  EXPECT_EQ(l.wait(h, 0), 4);
}

TEST(ExecWait, TimedWaitsGiveTheCodeOrStillRunning) { EXPECT_EQ(timedWaitMismatch(), ""); }

TEST(ExecWait, OnlyTheLow32BitsOfAHandleCount) {
  Launcher l;
  const jlong h = l.execute(sleeper(0, 9), freshDir("wait-low"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h + (jlong{0x12345} << 32), -1), 9);
}

TEST(ExecTerm, EndsARunningProcessWith555) {
  Launcher l;
  const jlong h = l.execute(sleeper(60000, 0), freshDir("term"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(l.wait(h, 50), -9999);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(l.term(h), 555);
  // It waited its grace period, and not for the program's minute.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ExecTerm, AnEndedProcessGivesItsExitCode) {
  Launcher l;
  const jlong h = l.execute(sleeper(0, 4), freshDir("term-ended"));
  ASSERT_GT(h, 0);
  waitEndedKeepOpen(h);
  EXPECT_EQ(l.term(h), 4);
}

TEST(ExecHandles, MinusOneIsNoProcess) {
  Launcher l;
  for (jlong h : {jlong{-1}, jlong{0xFFFFFFFF}, jlong{-1} << 32 | 0xFFFFFFFF}) {
    EXPECT_EQ(l.wait(h, 0), 125) << h;
    EXPECT_EQ(l.wait(h, -1), 125) << h;
    EXPECT_EQ(l.term(h), 125) << h;
  }
}

// -2 is the calling thread to Windows: a wait on it without a time limit
// would never end, so getting 127 back at all proves it never got there.
TEST(ExecHandles, OtherNegativeValuesAndZeroAreRefused) {
  Launcher l;
  for (jlong h : {jlong{-2}, jlong{-3}, jlong{-4}, jlong{-5}, jlong{-6}, jlong{-100},
                  jlong{INT32_MIN}, jlong{0}, jlong{-2} & 0xFFFFFFFF}) {
    EXPECT_EQ(l.wait(h, -1), 127) << h;
    EXPECT_EQ(l.wait(h, 0), 127) << h;
    EXPECT_EQ(l.term(h), 127) << h;
  }
}

}  // namespace
}  // namespace exectest
