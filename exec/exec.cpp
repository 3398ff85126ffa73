// The process library zelkExec: run a command line through the command
// interpreter, start a program without a window, wait for it, end it. The
// exports test lengths, copy the Java arrays and pass the low 32 bits of a
// handle on; the ex* functions do the work through the platform layer's
// process contract; only a failed start is logged.
#include "exec/exec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/logfile.h"
#include "jni/jarray.h"
#include "marlovex_corvane_zelkExec.h"  // generated from the Java class
#include "platform/errtext.h"
#include "platform/process.h"

#ifndef ZELK_ERROR_LOG
#error "ZELK_ERROR_LOG (the launcher log's path) comes from zelk_jni_library"
#endif

namespace zelk {
namespace {

constexpr jint kTextMax = 511;    // longest command or directory accepted
constexpr int kTextBuffer = 512;  // so the text always ends in a zero byte
constexpr int kErrorText = 1024;
constexpr int kLogLine = 4096;
constexpr char kLogPath[] = ZELK_ERROR_LOG;
constexpr char kStartFailed[] = "zelkExec:exExecute() CreateProcess() failed:";

constexpr int kStillRunning = -9999;
constexpr int kNoProcessGiven = 125;
constexpr int kWaitFailed = 127;
constexpr int kTerminated = 555;
constexpr std::uint32_t kTermGraceMs = 200;
// How long jnTerm waits for a program it killed to be gone. The kill takes
// effect within milliseconds; a program that takes longer is not waited for
// (the platform layer reaps it later).
constexpr std::uint32_t kTermSettleMs = 2000;

// 0 until the first log line of this load has been attempted: that line
// replaces the file's old content, later ones are appended. Read and set by
// the shared writer under its lock, so two first lines cannot both truncate.
int exLogStarted = 0;

// The calling thread's last failure, for jnLastFailure: the step, the
// system's error and the line as written, without its line end (none for a
// refused kill, which the log does not record). Each jnExecute and jnTerm
// clears it first.
constexpr std::int32_t kStepStart = 1;  // a start failed (the runhost.log line)
constexpr std::int32_t kStepKill = 2;   // jnTerm's kill was refused: the program runs on
constexpr std::size_t kFailureLineRoom = 256;
struct StartFailure {
  std::int32_t step;
  std::int32_t error;
  char line[kFailureLineRoom];
};
thread_local StartFailure g_threadFailure{};

// Writes text, code, one blank and a line end as one line of the log at path.
// Text mode: the line end is CR LF on Windows. A file that cannot be opened
// loses the line, silently. The line, without its end, is kept as the
// calling thread's last failure.
int exWriteLog(const char* path, const char* text, int code) noexcept {
  char line[kLogLine];
  std::memset(line, 0, sizeof line);
  std::snprintf(line, sizeof line, "%s%d \n", text, code);
  const std::size_t n = std::strlen(line);
  std::snprintf(g_threadFailure.line, sizeof g_threadFailure.line, "%.*s", static_cast<int>(n - 1),
                line);
  return core::appendLogLine(path, line, n, &exLogStarted);
}

void exError(const char* message, int code) noexcept {
  char text[kErrorText];
  std::memset(text, 0, sizeof text);
  std::snprintf(text, sizeof text, "(err)%s", message);
  exWriteLog(kLogPath, text, code);
}
int exSystem(const char* command) noexcept { return plat::procSystem(command); }

// Starts the program; the work, the window title included, is the platform
// layer's (platform/process.h).
plat::ProcHandle exExecute(char* command, const char* directory) noexcept {
  int error = 0;
  const plat::ProcHandle h = plat::procStart(command, directory, &error);
  if (h == plat::kNoProcess) {
    g_threadFailure.step = kStepStart;
    g_threadFailure.error = error;
    exError(kStartFailed, error);
  }
  return h;
}

// Closes the handle unless the process is still running (-9999) or there is
// none (125).
int exWait(plat::ProcHandle h, jint milliseconds) noexcept {
  if (h == plat::kNoProcess) return kNoProcessGiven;
  int code = 0;
  int result = kWaitFailed;
  switch (plat::procWait(h, static_cast<std::uint32_t>(milliseconds), &code)) {
    case plat::ProcWait::Ended:
      result = code;
      break;
    case plat::ProcWait::TimedOut:
      return kStillRunning;
    case plat::ProcWait::Failed:
      result = kWaitFailed;
      break;
  }
  plat::procClose(h);
  return result;
}

// Ends a program that outlived the grace: 555 once the kill was made; when
// the kill failed, its exit code if it has ended meanwhile, else 127 (it runs
// on, and is reaped later once closed).
int exKill(plat::ProcHandle h) noexcept {
  int error = 0;
  int code = 0;
  if (plat::procKill(h, kTerminated, &error)) {
    (void)plat::procWait(h, kTermSettleMs, &code);
    return kTerminated;
  }
  g_threadFailure.step = kStepKill;
  g_threadFailure.error = error;
  g_threadFailure.line[0] = '\0';
  return plat::procWait(h, 0, &code) == plat::ProcWait::Ended ? code : kWaitFailed;
}

// Closes the handle unless there is none (125).
int exTerm(plat::ProcHandle h) noexcept {
  if (h == plat::kNoProcess) return kNoProcessGiven;
  int code = 0;
  int result = kWaitFailed;
  switch (plat::procWait(h, kTermGraceMs, &code)) {
    case plat::ProcWait::Ended:
      result = code;
      break;
    case plat::ProcWait::TimedOut:
      result = exKill(h);
      break;
    case plat::ProcWait::Failed:
      result = kWaitFailed;
      break;
  }
  plat::procClose(h);
  return result;
}

[[nodiscard]] bool lengthOk(jint length) noexcept { return length >= 1 && length <= kTextMax; }

}  // namespace
}  // namespace zelk

using namespace zelk;

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnSystem(JNIEnv* env, jclass,
                                                               jbyteArray command, jint length) {
  char buf[kTextBuffer];
  std::memset(buf, 0, sizeof buf);
  if (!lengthOk(length) || command == nullptr) return -1;
  if (!copyFromJava(env, command, length, buf)) return -1;
  return exSystem(buf);
}

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkExec_jnExecute(JNIEnv* env, jclass,
                                                                 jbyteArray command,
                                                                 jint commandLength,
                                                                 jbyteArray directory,
                                                                 jint directoryLength) {
  char commandBuf[kTextBuffer];
  char directoryBuf[kTextBuffer];
  std::memset(commandBuf, 0, sizeof commandBuf);
  std::memset(directoryBuf, 0, sizeof directoryBuf);
  g_threadFailure = StartFailure{};
  if (!lengthOk(commandLength) || command == nullptr) return -1;
  if (!lengthOk(directoryLength) || directory == nullptr) return -2;
  if (!copyFromJava(env, command, commandLength, commandBuf)) return -1;
  if (!copyFromJava(env, directory, directoryLength, directoryBuf)) return -2;
  return static_cast<jlong>(exExecute(commandBuf, directoryBuf));  // widened with its sign
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnWait(JNIEnv*, jclass, jlong handle,
                                                             jint milliseconds) {
  return exWait(static_cast<plat::ProcHandle>(handle), milliseconds);  // low 32 bits
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnTerm(JNIEnv*, jclass, jlong handle) {
  g_threadFailure = StartFailure{};
  return exTerm(static_cast<plat::ProcHandle>(handle));  // low 32 bits
}

// ------------------------------------------ failure causes (beside the four) --

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkExec_jnLastFailure(JNIEnv*, jclass) {
  return static_cast<jlong>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(g_threadFailure.step)) << 32) |
      static_cast<std::uint32_t>(g_threadFailure.error));
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkExec_jnFailureLine(JNIEnv* env, jclass) {
  if (g_threadFailure.step == 0 || g_threadFailure.line[0] == '\0') return nullptr;
  return newJavaArray(env, g_threadFailure.line,
                      static_cast<jint>(std::strlen(g_threadFailure.line)));
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkExec_jnErrorText(JNIEnv* env, jclass,
                                                                        jint error) {
  char text[kFailureLineRoom];
  return newJavaArray(env, text, plat::errorText(error, text, sizeof text));
}

}  // extern "C"
