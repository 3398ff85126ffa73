// The host cache: the names getAddr resolved, shared by every record of a
// library, and the lock that guards it.
#pragma once
#include <mutex>

#include "core/tcp.h"

namespace zelk::core {

// The host cache: names getAddr resolved and their addresses, filled in
// order; an entry with address 0 is free. A full cache takes no more names.
// Emptied by every newTcpConn, so a new record always resolves afresh the
// names it is given first (a server that moved is found again by starting a
// new connection). Guarded by hostCacheLock() (below).
inline constexpr int kHostCacheSize = 32;
struct HostCache {
  char names[kHostCacheSize][kHostNameMax + 1];
  std::uint32_t addrs[kHostCacheSize];
};
extern HostCache hostCache;

// hostCacheLock: held for a lookup, an insertion or the emptying of the
// cache, never while the resolver runs or a log line is written; no other
// lock is taken under it, and it is taken under none (core/watchdog.h).
// Any thread.
std::mutex& hostCacheLock();

// findHost: the record's host name looked up in the cache: 0 and the address
// stored in the record, or -1. addHost: the record's name and address into
// the first free entry (nothing when the cache is full); returns 0. Both
// block only on the host cache lock and never log. The record's thread.
[[nodiscard]] int findHost(TcpConn* rec);
int addHost(TcpConn* rec);

}  // namespace zelk::core
