// What the native echo programs of the side-by-side benchmark share (the
// thread-per-connection floor, the epoll floor, the load generator): the
// frame's header on the wire, a listener on loopback, the open-file limit.
// POSIX only, like the programs; benchmark code: nothing here retries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zelk::bench::wire {

// The frame: 4 bytes of payload length (little-endian), the comp byte, three
// reserved bytes, the payload of 1 to kMaxPayload bytes.
constexpr int kHeader = 8;
constexpr int kMaxPayload = 65536;
constexpr int kCompAt = 4;

// The length a header announces (every target is little-endian).
inline std::int32_t lengthOf(const std::uint8_t* header) {
  std::int32_t len;
  std::memcpy(&len, header, 4);
  return len;
}

inline void putLength(std::uint8_t* header, std::int32_t len) { std::memcpy(header, &len, 4); }

// Whether a header announces a length the libraries would take.
inline bool validLength(std::int32_t len) { return len > 0 && len <= kMaxPayload; }

inline void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// 127.0.0.1 at port (host order).
inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listener on 127.0.0.1 at a port of the system's choosing, written to
// *port; -1 when any step fails (errno says why).
inline int listenLoopback(int backlog, int* port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t alen = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, backlog) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    if (l >= 0) close(l);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return l;
}

// Thousands of connections need thousands of descriptors: the soft limit goes
// up to the hard one.
inline void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace zelk::bench::wire
