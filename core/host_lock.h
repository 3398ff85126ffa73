// The lock that guards hostCache: lookups, insertions and emptying.
#pragma once
#include <mutex>

std::mutex& hostCacheLock();
