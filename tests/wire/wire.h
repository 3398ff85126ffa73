// What the suites share for talking to the libraries as a peer would: the
// loopback address, whole sends and reads on a plain platform socket, and
// frames as they go over the wire (8-byte header, then the payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace wire {

// The socket library as a suite or a test uses it: holds `startups`
// start-ups from construction until destruction, which ends those that
// succeeded. Every suite starts the library through this (or through
// holdSocketLibraryForRun); a bare sockStartup in a test is a start-up it
// hands to an export that ends one.
class SocketLibrary {
 public:
  explicit SocketLibrary(int startups = 1);
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  // What the first start-up returned: 0, or its error.
  [[nodiscard]] int result() const { return result_; }

 private:
  int result_ = 0;
  int held_ = 0;
};

// Registers a test environment that, before the first test, takes
// `startups` start-ups held until the program ends (never ended: a socket
// still open at exit stays usable). Returns a value to keep in a global, so
// it runs at static initialisation.
int holdSocketLibraryForRun(int startups);

using Bytes = std::vector<std::uint8_t>;

// 127.0.0.1:port in the system's own layout.
[[nodiscard]] plat::SockAddrIn loopback(int port);

// Sends all len bytes at p; false as soon as a send call fails.
[[nodiscard]] bool trySendAll(plat::Socket s, const void* p, std::size_t len);
// The same as a test step: a failed send fails the test (and returns).
void sendAll(plat::Socket s, const void* p, std::size_t len);
void sendAll(plat::Socket s, const Bytes& b);

// Reads exactly n bytes; fewer when the connection ends or fails first.
[[nodiscard]] Bytes readExact(plat::Socket s, std::size_t n);

// One frame as read from the wire. length -1 and comp -1 when the connection
// ended before a whole header; the payload is short when it ended in the
// payload.
struct Frame {
  std::int32_t length = -1;
  int comp = -1;
  Bytes reserved, payload;
};
[[nodiscard]] Frame readFrame(plat::Socket s);

// A frame header: the length (little-endian), comp, the three reserved bytes.
[[nodiscard]] Bytes header(std::int32_t length, std::uint8_t comp, std::uint8_t r5 = 0,
                           std::uint8_t r6 = 0, std::uint8_t r7 = 0);
// A whole frame carrying payload.
[[nodiscard]] Bytes frame(std::uint8_t comp, const Bytes& payload, std::uint8_t r5 = 0,
                          std::uint8_t r6 = 0, std::uint8_t r7 = 0);

// n bytes that differ from one position and one seed to the next, so that a
// byte lost, repeated or reordered shows.
[[nodiscard]] Bytes pattern(std::size_t n, unsigned seed);

}  // namespace wire
