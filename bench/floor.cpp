// The raw C++ floor of the side-by-side benchmark (scripts/bench.sh): the
// same frame (8-byte header, little-endian length) over plain POSIX sockets,
// with nothing of zelk in the way.
//
//   bench_floor server   listens on 127.0.0.1 (a port of the system's
//                        choosing), prints "port N", echoes every frame on a
//                        thread per connection; ends when stdin closes.
//   bench_floor client   reads commands from stdin, one answer line each:
//                        "rt PORT SIZE WARM_MS MEASURE_MS" -> round trips/s
//                        of SIZE-byte frames on one connection.
// Every socket has a receive and send limit (kIoLimitSeconds), so a stuck
// peer ends a run instead of hanging it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "echo_wire.h"

namespace {

using zelk::bench::wire::kHeader;
using zelk::bench::wire::kMaxPayload;
using zelk::bench::wire::lengthOf;
constexpr int kIoLimitSeconds = 20;
constexpr int kBacklog = 512;

using Clock = std::chrono::steady_clock;

void limitIo(int fd) {
  timeval tv{kIoLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  zelk::bench::wire::noDelay(fd);
}

bool exact(int fd, std::uint8_t* buf, int len, bool sending) {
  int off = 0;
  while (off < len) {
    ssize_t n =
        sending ? send(fd, buf + off, len - off, MSG_NOSIGNAL) : recv(fd, buf + off, len - off, 0);
    if (n <= 0) return false;
    off += static_cast<int>(n);
  }
  return true;
}

void echo(int fd) {
  std::vector<std::uint8_t> buf(kHeader + kMaxPayload);
  for (;;) {
    if (!exact(fd, buf.data(), kHeader, false)) break;
    std::int32_t len = lengthOf(buf.data());
    if (len < 0 || len > kMaxPayload) break;
    if (!exact(fd, buf.data() + kHeader, len, false)) break;
    if (!exact(fd, buf.data(), kHeader + len, true)) break;
  }
  close(fd);
}

int serve() {
  zelk::bench::wire::raiseFileLimit();
  int port = 0;
  int l = zelk::bench::wire::listenLoopback(kBacklog, &port);
  if (l < 0) {
    std::perror("bench_floor: listen");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::thread([l] {
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      limitIo(c);
      std::thread(echo, c).detach();
    }
  }).detach();
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  return 0;  // stdin closed: the driver is done with us
}

double roundTrips(int port, int size, int warmMs, int measureMs) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = zelk::bench::wire::loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  limitIo(fd);
  std::vector<std::uint8_t> buf(kHeader + size, 0x5A);
  auto roundTrip = [&] {
    std::int32_t len = size;
    std::memcpy(buf.data(), &len, 4);
    return exact(fd, buf.data(), kHeader + size, true) && exact(fd, buf.data(), kHeader, false) &&
           lengthOf(buf.data()) == size && exact(fd, buf.data() + kHeader, size, false);
  };
  double rate = -1;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(warmMs);
  bool ok = true;
  while (ok && Clock::now() < end) ok = roundTrip();
  if (ok) {
    long n = 0;
    Clock::time_point t0 = Clock::now();
    end = t0 + std::chrono::milliseconds(measureMs);
    Clock::time_point now = t0;
    while (ok && now < end) {
      ok = roundTrip();
      ++n;
      now = Clock::now();
    }
    if (ok) rate = n / std::chrono::duration<double>(now - t0).count();
  }
  close(fd);
  return rate;
}

int client() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    int port, size, warm, measure;
    if (std::sscanf(line, "rt %d %d %d %d", &port, &size, &warm, &measure) == 4 && size >= 0 &&
        size <= kMaxPayload) {
      std::printf("%.1f\n", roundTrips(port, size, warm, measure));
    } else {
      std::printf("error bad command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "server") return serve();
  if (role == "client") return client();
  std::fprintf(stderr, "usage: bench_floor server|client\n");
  return 2;
}
