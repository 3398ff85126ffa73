// The host cache: lookup and insertion, each under the cache's lock.
#include "core/host_cache.h"

#include <cstring>

namespace zelk::core {

HostCache hostCache{};

std::mutex& hostCacheLock() {
  static std::mutex m;
  return m;
}

namespace {
// Scans every entry in order, and the first exact name match wins. The caller must hold the cache
// lock.
int findHostLocked(TcpConn* rec) {
  for (int i = 0; i < kHostCacheSize; ++i) {
    if (std::strcmp(hostCache.names[i], rec->hostName) == 0) {
      rec->address = hostCache.addrs[i];
      return 0;
    }
  }
  return -1;
}

// Takes the first entry whose address is 0 and copies the record's whole name buffer, terminator
// included. With no free entry, the record is not cached.
void addHostLocked(TcpConn* rec) {
  for (int i = 0; i < kHostCacheSize; ++i) {
    if (hostCache.addrs[i] == 0) {
      hostCache.addrs[i] = rec->address;
      std::memcpy(hostCache.names[i], rec->hostName, sizeof hostCache.names[i]);
      return;
    }
  }
}
}  // namespace

int findHost(TcpConn* rec) {
  std::lock_guard lock(hostCacheLock());
  return findHostLocked(rec);
}

int addHost(TcpConn* rec) {
  std::lock_guard lock(hostCacheLock());
  addHostLocked(rec);
  return 0;
}

}  // namespace zelk::core
