// Watchdog internals shared by the core's sources.
#pragma once
#include <mutex>

#include "core/tcp.h"

// Orders the watchdog's abort against the owner's use of the record's socket
// while a timer may be armed.
std::mutex& watchdogLock();

// Closes a socket the watchdog aborted, if any (the owner's duty).
void reapAborted(TcpConn* rec);
