// Helpers for the launcher suites: call the exports through a fake JNIEnv,
// find the probe program, read the files it and the library leave behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "exec/exec.h"
#include "tests/fakejni/fake_jni.h"

namespace exectest {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr const char* kLineEnd = "\r\n";  // the log is written in text mode
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kLineEnd = "\n";
#endif

// The probe's path as the launched-from side spells it (Windows under wine:
// the Unix path through drive Z:).
inline std::string probe() {
  std::string p = ZELK_EXEC_PROBE;
  if (kWindows && !p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  return p;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifndef _WIN32
// The pid's state letter from /proc ('Z' zombie), or 0 when it is gone. A
// read of the file can fail while the process changes (ESRCH, seen under
// load): tried again, with plain reads (a file stream throws on it).
inline char procState(int pid) {
  constexpr int kReadAttempts = 10;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // gone
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) {
      const std::string stat(buf, static_cast<std::size_t>(n));
      const std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
      return stat[paren + 2];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
#endif

// A new empty directory below the current one; its absolute path.
inline std::string freshDir(const std::string& name) {
  fs::path d = fs::absolute(name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// Waits (bounded) for a file that a started program writes.
inline bool waitForFile(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// "probe sleep <ms> <code>": a program that runs ms milliseconds.
inline std::string sleeper(int ms, int code) {
  return probe() + " sleep " + std::to_string(ms) + " " + std::to_string(code);
}

// The exports, with arrays made from strings (length = the string's size
// unless given).
struct Launcher {
  fakejni::Env env;

  jint system(std::string_view command) {
    return system(command, static_cast<jint>(command.size()));
  }
  jint system(std::string_view command, jint length) {
    return Java_marlovex_corvane_zelkExec_jnSystem(env.jni(), nullptr, env.array(command), length);
  }
  jlong execute(std::string_view command, std::string_view directory) {
    return execute(command, static_cast<jint>(command.size()), directory,
                   static_cast<jint>(directory.size()));
  }
  jlong execute(std::string_view command, jint commandLength, std::string_view directory,
                jint directoryLength) {
    return Java_marlovex_corvane_zelkExec_jnExecute(env.jni(), nullptr, env.array(command),
                                                    commandLength, env.array(directory),
                                                    directoryLength);
  }
  jint wait(jlong h, jint ms) {
    return Java_marlovex_corvane_zelkExec_jnWait(env.jni(), nullptr, h, ms);
  }
  jint term(jlong h) { return Java_marlovex_corvane_zelkExec_jnTerm(env.jni(), nullptr, h); }
};

// Platform parts, in exec_posix_util.cpp / exec_win32_util.cpp.

// Blocks until the process behind a handle of jnExecute has ended, without
// closing or reaping it.
void waitEndedKeepOpen(jlong handle);
// Sets an environment variable so that started programs inherit it.
void setEnv(const char* name, const char* value);
// Creates a file open for writing through an inheritable handle (a
// descriptor without close-on-exec on POSIX); returns the handle's value.
std::intptr_t openInheritable(const std::string& path);
void closeInheritable(std::intptr_t handle);

// Timed waits (a limit other than 0 and -1), one program per case: the
// results of its waits in order, then the program is ended if still running.
// Returns "" when every result was as expected, else the first mismatch.
// Run in the test process and, on POSIX, in one whose kernel refuses
// pidfd_open, so both ways of waiting give the same results.
inline std::string timedWaitMismatch() {
  struct Case {
    const char* what;
    int runsMs;       // the program sleeps this long ...
    int code;         // ... then exits with this
    bool endedFirst;  // the waits begin after it ended
    jint limits[2];   // 0: no second wait
    jint expected[2];
  };
  // -2 is 0xFFFFFFFE ms, the longest limit short of none (about 49 days).
  const Case cases[] = {
      {"ends during the wait", 300, 7, false, {60000, 0}, {7, 0}},
      {"still running at the limit, then its code", 800, 5, false, {50, 60000}, {-9999, 5}},
      {"ended before the wait", 0, 3, true, {60000, 0}, {3, 0}},
      {"the longest limit", 100, 8, false, {-2, 0}, {8, 0}},
  };
  Launcher l;
  int n = 0;
  for (const Case& c : cases) {
    // A directory each: Windows keeps one from removal while a program that
    // just ended still has it as its current directory.
    const std::string dir = freshDir("timed-wait-" + std::to_string(++n));
    const jlong h = l.execute(sleeper(c.runsMs, c.code), dir);
    if (h <= 0) return std::string(c.what) + ": not started";
    if (c.endedFirst) waitEndedKeepOpen(h);
    for (int i = 0; i < 2 && c.limits[i] != 0; ++i) {
      const jint got = l.wait(h, c.limits[i]);
      if (got != c.expected[i]) {
        if (got == -9999) l.term(h);
        return std::string(c.what) + ": wait " + std::to_string(i + 1) + " gave " +
               std::to_string(got) + ", expected " + std::to_string(c.expected[i]);
      }
    }
  }
  return "";
}

}  // namespace exectest
