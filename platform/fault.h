// The fault seam: makes a chosen call of the operating-system layer fail, so
// that the failure paths above it can be driven by tests.
//
// Every backend function of the layer (platform/posix, platform/win32) and
// the few system calls the libraries make outside it (the logs' file calls,
// their own allocations) ask hit() first, or at the system call inside a
// contract function that makes several: a call told to fail reports the
// armed native error the way that function reports its failures (its
// documented result, the error in errno / WSAGetLastError / GetLastError or
// in the result itself), and does not reach the system, except where noted
// below. Transfers (sockSend, sockRecv, sockRecvNow, sockWaitData,
// sockSendPair, sockRecvPair) also ask clip(), which
// may shorten the length they pass on, as a system under pressure does.
//
// Compiled in when the CMake option ZELK_FAULTS is on (the test presets);
// otherwise hit() and clip() are constants that cost nothing, and the
// control calls below do nothing. Nothing here is exported from a shipped
// library: each library and each test program has its own copy, so a test
// arms the seam of the code it links.
//
// Counting is process-wide and thread-safe (atomics). A fault fires once: the
// call it names, on whichever thread makes it. The control calls never
// block, never log and never allocate; any thread.
#pragma once

#include <cerrno>
#include <cstdint>

namespace plat::fault {

// One id per layer function that can fail, named like the function; then
// the system calls a backend makes inside one contract function (os + the
// call); then `alloc`, the libraries' own allocations. A new id goes before
// kCount; callName (below) gets its name.
enum class Call : int {
  // platform/platform.h
  sockStartup,
  sockCleanup,
  sockCreate,
  sockClose,  // fails after the handle is released, as a close that fails
              // with EIO (or is interrupted) has still released it
  sockSetLinger,
  sockSend,
  sockRecv,
  sockShutdownSend,
  sockInterrupt,  // the calls are still ended; only the result reports it
  sockPrepareListener,
  sockBind,
  sockListen,
  sockAccept,  // before the wait: a pending connection stays queued
  sockConnect,
  sockWaitReadable,
  sockWaitData,
  sockLocalPort,
  resolveIPv4,
  timerSet,
  // platform/process.h
  procSystem,
  procStart,  // before the start: no program runs
  procWait,
  procKill,   // no signal is sent; procKill reports the error
  procClose,  // counted only: it reports nothing; POSIX's reap is osWaitpid
  // System calls inside one contract function.
  osShutdown,     // the shutdowns that wake blocked calls (sockInterrupt)
  osDup,          // POSIX sockInterrupt's spare descriptor (fcntl F_DUPFD)
  osPoll,         // the waits inside sockConnect, sockWaitReadable, procWait
  osWaitid,       // POSIX procWait's look at the child
  osWaitpid,      // POSIX reaping (procClose, procSystem)
  osKill,         // POSIX procKill's signal (TerminateProcess on Windows)
  osPidfdOpen,    // POSIX procWait's process descriptor
  osCancelIoEx,   // Windows sockInterrupt's cancel
  osFopen,        // the logs' file open
  osFwrite,       // the logs' file write
  osFclose,       // the logs' file close (the file is closed all the same)
  osThreadStart,  // POSIX timer thread start
  // The libraries' own allocations (records, tables, the timer thread).
  alloc,
  osGetExitCodeProcess,  // Windows procWait's read of the exit code
  // The shutdown of both directions a POSIX interrupt falls back to when its
  // usual shutdown failed (osShutdown counts the others).
  osShutdownBoth,
  // platform/platform.h, added later: the two-buffer transfers.
  sockSendPair,
  sockRecvPair,
  // platform/platform.h: the readiness poller and its receive.
  pollerCreate,
  pollerArm,
  pollerForget,
  pollerWait,  // the epoll_wait / WSAPoll itself
  pollerWake,
  sockRecvNow,
  // platform/files.h: the logs' files beside the open (osFopen).
  osFileCheck,  // the look at the opened log file (fstat, GetFileInformationByHandle)
  osTruncate,   // a log that starts afresh: its truncation (ftruncate, SetEndOfFile)
  osDirCheck,   // the log directory's check (dirUsable)
  kCount
};

inline constexpr int kCallCount = static_cast<int>(Call::kCount);

// The id's name as written above ("sockCreate"); "?" for none. Pure.
[[nodiscard]] const char* callName(Call call);

#if defined(ZELK_FAULTS) && ZELK_FAULTS
inline constexpr bool kEnabled = true;

// The nth call of `call` made from now on (1-based) fails with the native
// error `error` (errno / WSAGetLastError / GetLastError value), in the way
// that function reports failures. Replaces a fault armed earlier for `call`.
void failNth(Call call, std::uint32_t nth, int error);
// The nth call of a transfer (sockSend, sockRecv, sockRecvNow, sockWaitData, the pairs) made from
// now on moves at most maxBytes (>= 1).
void shortNth(Call call, std::uint32_t nth, int maxBytes);
// Removes every armed fault and zeroes the counters. Tests call it in
// SetUp/TearDown.
void reset();
// Calls of `call` made since reset() (counted whether or not they failed).
[[nodiscard]] std::uint32_t callCount(Call call);
// Faults that have fired since reset().
[[nodiscard]] std::uint32_t firedCount();

// Backends: counts the call; true when it must fail, *error then holding
// the native error to report.
[[nodiscard]] bool hit(Call call, int* error);
// Transfers, after hit() in the same call on the same thread: the length
// this call may move (len, or the armed short count when it is smaller).
[[nodiscard]] int clip(Call call, int len);
#else
inline constexpr bool kEnabled = false;
inline void failNth(Call, std::uint32_t, int) {}
inline void shortNth(Call, std::uint32_t, int) {}
inline void reset() {}
[[nodiscard]] inline std::uint32_t callCount(Call) { return 0; }
[[nodiscard]] inline std::uint32_t firedCount() { return 0; }
[[nodiscard]] constexpr bool hit(Call, int*) { return false; }
[[nodiscard]] constexpr int clip(Call, int len) { return len; }
#endif

// Backends that report failures through errno (POSIX): hit() that, when the
// call must fail, also stores the armed error in errno.
[[nodiscard]] inline bool hitErrno(Call call) {
  int err = 0;
  if (!hit(call, &err)) return false;
  errno = err;
  return true;
}

}  // namespace plat::fault
