// The process library zelkExec: run a command line through the command
// interpreter, start a program without a window, wait for it, end it. The
// exports test lengths, copy the Java arrays and pass the low 32 bits of a
// handle on; the ex* functions do the work through the platform layer's
// process contract; only a failed start is logged.
#include "exec/exec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "marlovex_corvane_zelkExec.h"  // generated from the Java class
#include "platform/fault.h"
#include "platform/process.h"

#ifndef ZELK_ERROR_LOG
#error "ZELK_ERROR_LOG (the launcher log's path) comes from zelk_jni_library"
#endif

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

// 0 until the first log line of this load has been attempted: that line
// replaces the file's old content, later ones are appended.
int exLogStarted = 0;
// Serialises log lines, so that two first lines cannot both truncate.
std::mutex g_logLock;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes text, code, one blank and a line end as one line of the log at path.
// Text mode: the line end is CR LF on Windows. A file that cannot be opened
// loses the line, silently. Caller holds g_logLock.
int exWriteLog(const char* path, const char* text, int code) noexcept {
  char line[kLogLine];
  std::memset(line, 0, sizeof line);
  std::snprintf(line, sizeof line, "%s%d \n", text, code);
  using plat::fault::Call;
  std::unique_ptr<std::FILE, FileCloser> f(plat::fault::hit(Call::osFopen, nullptr)
                                               ? nullptr
                                               : std::fopen(path, exLogStarted == 0 ? "w" : "a"));
  if (!f) return -1;
  const std::size_t n = std::strlen(line);
  if (plat::fault::hit(Call::osFwrite, nullptr)) return -1;
  return std::fwrite(line, 1, n, f.get()) == n ? 0 : -1;
}

void exError(const char* message, int code) noexcept {
  char text[kErrorText];
  std::memset(text, 0, sizeof text);
  std::snprintf(text, sizeof text, "(err)%s", message);
  std::lock_guard<std::mutex> g(g_logLock);
  exWriteLog(kLogPath, text, code);
  exLogStarted = 1;
}

int exSystem(const char* command) noexcept { return plat::procSystem(command); }

// Starts the program; the work, the window title included, is the platform
// layer's (platform/process.h).
plat::ProcHandle exExecute(char* command, const char* directory) noexcept {
  int error = 0;
  const plat::ProcHandle h = plat::procStart(command, directory, &error);
  if (h == plat::kNoProcess) exError(kStartFailed, error);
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
      plat::procKill(h, kTerminated);
      result = kTerminated;
      break;
    case plat::ProcWait::Failed:
      result = kWaitFailed;
      break;
  }
  plat::procClose(h);
  return result;
}

[[nodiscard]] bool lengthOk(jint length) noexcept { return length >= 1 && length <= kTextMax; }

// Copies length bytes from the start of arr into the zero-filled buf. false
// when arr was shorter: the JVM's exception stays pending for Java and no
// further JNI call may follow.
[[nodiscard]] bool copyText(JNIEnv* env, jbyteArray arr, jint length, char* buf) noexcept {
  env->GetByteArrayRegion(arr, 0, length, reinterpret_cast<jbyte*>(buf));
  return env->ExceptionCheck() == JNI_FALSE;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnSystem(JNIEnv* env, jclass,
                                                               jbyteArray command, jint length) {
  char buf[kTextBuffer];
  std::memset(buf, 0, sizeof buf);
  if (!lengthOk(length) || command == nullptr) return -1;
  if (!copyText(env, command, length, buf)) return -1;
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
  if (!lengthOk(commandLength) || command == nullptr) return -1;
  if (!lengthOk(directoryLength) || directory == nullptr) return -2;
  if (!copyText(env, command, commandLength, commandBuf)) return -1;
  if (!copyText(env, directory, directoryLength, directoryBuf)) return -2;
  return static_cast<jlong>(exExecute(commandBuf, directoryBuf));  // widened with its sign
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnWait(JNIEnv*, jclass, jlong handle,
                                                             jint milliseconds) {
  return exWait(static_cast<plat::ProcHandle>(handle), milliseconds);  // low 32 bits
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkExec_jnTerm(JNIEnv*, jclass, jlong handle) {
  return exTerm(static_cast<plat::ProcHandle>(handle));  // low 32 bits
}

}  // extern "C"
