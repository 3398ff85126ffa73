// The lock that guards hostCache (core/tcp.h).
#pragma once
#include <mutex>

namespace zelk::core {

// hostCacheLock: held for a lookup, an insertion or the emptying of the
// cache, never while the resolver runs or a log line is written; no other
// lock is taken under it, and it is taken under none (core/watchdog.h).
// Any thread.
std::mutex& hostCacheLock();

}  // namespace zelk::core
