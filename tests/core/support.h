// Shared fixtures for the core suites: a loopback connection, the log file.
#pragma once

#include <string>
#include <vector>

#include "core/tcp.h"
#include "tests/wire/wire.h"

namespace zt {

// A connected pair over 127.0.0.1: a and b. Both close on destruction unless
// released (set to -1).
struct Pair {
  plat::Socket a = plat::kNoSocket;
  plat::Socket b = plat::kNoSocket;
  Pair();
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
  plat::Socket s = plat::kNoSocket;
  int port = -1;
  explicit Listener(int backlog = 20);
  ~Listener();
};

// Sends all of buf on s (test side, no framing).
void sendAll(plat::Socket s, const void* buf, int len);
// Receives exactly len bytes, or fewer if the peer closed / reset.
int recvExact(plat::Socket s, void* buf, int len);
// A header for the wire: length, comp, reserved bytes.
using wire::header;

// The core's log file (kErrorLogPath) as lines; removeLog() deletes it.
std::vector<std::string> logLines();
// The log's messages without their time stamps; "rem-time" lines (a firing
// that came early, which the platform's timer may do) are checked and
// dropped.
std::vector<std::string> messages();
void removeLog();
// Lines whose message (after "<17 digits>:") starts with prefix.
int countLines(const std::string& prefix);

}  // namespace zt
