// The fault seam's state: per id a call counter and at most one armed
// failure and one armed short transfer, each named by the call index (since
// reset) at which it fires. Plain atomics, constant-initialised: usable from
// any thread at any time, static initialisation and exit included.
#include "platform/fault.h"

#include <atomic>

namespace plat::fault {

const char* callName(Call call) {
  // Indexed by the Call value, so the order here has to follow the enumerators of Call. A name out
  // of step would label the wrong call.
  static constexpr const char* kNames[kCallCount] = {"sockStartup",
                                                     "sockCleanup",
                                                     "sockCreate",
                                                     "sockClose",
                                                     "sockSetLinger",
                                                     "sockSend",
                                                     "sockRecv",
                                                     "sockShutdownSend",
                                                     "sockInterrupt",
                                                     "sockPrepareListener",
                                                     "sockBind",
                                                     "sockListen",
                                                     "sockAccept",
                                                     "sockConnect",
                                                     "sockWaitReadable",
                                                     "sockWaitData",
                                                     "sockLocalPort",
                                                     "resolveIPv4",
                                                     "timerSet",
                                                     "procSystem",
                                                     "procStart",
                                                     "procWait",
                                                     "procKill",
                                                     "procClose",
                                                     "osShutdown",
                                                     "osDup",
                                                     "osPoll",
                                                     "osWaitid",
                                                     "osWaitpid",
                                                     "osKill",
                                                     "osPidfdOpen",
                                                     "osCancelIoEx",
                                                     "osFopen",
                                                     "osFwrite",
                                                     "osFclose",
                                                     "osThreadStart",
                                                     "alloc",
                                                     "osGetExitCodeProcess",
                                                     "osShutdownBoth",
                                                     "sockSendPair",
                                                     "sockRecvPair",

                                                     "pollerCreate",
                                                     "pollerArm",
                                                     "pollerForget",
                                                     "pollerWait",
                                                     "pollerWake",
                                                     "sockRecvNow",
                                                     "osFileCheck",
                                                     "osTruncate",
                                                     "osDirCheck"};
  const int i = static_cast<int>(call);
  // An out-of-range value gives "?" rather than reading past the table.
  return i >= 0 && i < kCallCount ? kNames[i] : "?";
}

#if defined(ZELK_FAULTS) && ZELK_FAULTS

namespace {

// A zero in failAt or shortAt means disarmed. This works because hit numbers each id's calls from
// 1.
struct Slot {
  std::atomic<std::uint32_t> calls{0};
  std::atomic<std::uint32_t> failAt{0};  // call index that fails, 0 = none
  std::atomic<int> failError{0};
  std::atomic<std::uint32_t> shortAt{0};  // call index that is cut, 0 = none
  std::atomic<int> shortMax{0};
};

Slot g_slots[kCallCount];
// Counts every armed failure or cut that actually fired, across all ids.
std::atomic<std::uint32_t> g_fired{0};
// The index of each id's latest call on this thread, for clip().
thread_local std::uint32_t t_lastCall[kCallCount] = {};

Slot* slot(Call call) {
  const int i = static_cast<int>(call);
  return i >= 0 && i < kCallCount ? &g_slots[i] : nullptr;
}

}  // namespace

// Arms relative to the calls made so far: with 4 calls made, nth 2 arms call 6. nth 0 is ignored
// because 0 means disarmed, and a later failNth on the same id replaces this one. The error is
// stored before the index, so a hit that sees the index also reads that error.
void failNth(Call call, std::uint32_t nth, int error) {
  Slot* s = slot(call);
  if (!s || nth == 0) return;
  s->failError.store(error);
  s->failAt.store(s->calls.load() + nth);
}

void shortNth(Call call, std::uint32_t nth, int maxBytes) {
  Slot* s = slot(call);
  if (!s || nth == 0) return;
  // The limit is raised to at least 1, so a cut transfer still moves a byte.
  s->shortMax.store(maxBytes < 1 ? 1 : maxBytes);
  s->shortAt.store(s->calls.load() + nth);
}

// failError and shortMax are left as they are. Arming again rewrites them before they can matter.
void reset() {
  for (Slot& s : g_slots) {
    s.failAt.store(0);
    s.shortAt.store(0);
    s.calls.store(0);
  }
  g_fired.store(0);
}

std::uint32_t callCount(Call call) {
  Slot* s = slot(call);
  return s ? s->calls.load() : 0;
}

std::uint32_t firedCount() { return g_fired.load(); }

// Every call is counted, armed or not. The number is also kept per thread, so clip can tell
// whether this thread's latest call is the armed one.
bool hit(Call call, int* error) {
  Slot* s = slot(call);
  if (!s) return false;
  const std::uint32_t n = s->calls.fetch_add(1) + 1;
  t_lastCall[static_cast<int>(call)] = n;
  std::uint32_t at = s->failAt.load(std::memory_order_relaxed);
  // Taking the index clears it, so the failure fires for one call only even if it is re-read. A
  // null error pointer asks only whether the call fails.
  if (at != n || !s->failAt.compare_exchange_strong(at, 0)) return false;
  if (error) *error = s->failError.load();
  g_fired.fetch_add(1);
  return true;
}

// Meant to follow hit for the same id on the same thread. For example, shortNth(id, 1, 100) after
// 5 calls arms call 6, and then a 4096-byte transfer on the thread whose hit got 6 is cut to 100.
int clip(Call call, int len) {
  Slot* s = slot(call);
  if (!s) return len;
  std::uint32_t at = s->shortAt.load(std::memory_order_relaxed);
  if (at == 0 || at != t_lastCall[static_cast<int>(call)]) return len;
  // Clearing the index makes the cut fire once, even if two threads race on it.
  if (!s->shortAt.compare_exchange_strong(at, 0)) return len;
  g_fired.fetch_add(1);
  const int most = s->shortMax.load();
  // A len already within the limit comes back unchanged.
  return len > most ? most : len;
}

#endif

}  // namespace plat::fault
