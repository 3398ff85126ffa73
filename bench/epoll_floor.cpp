// The event-loop floor of the side-by-side benchmark (scripts/bench.sh): an
// echo server of the same frame as small as an event loop can be, so that a
// serve loop is measured against what the kernel alone costs.
//
//   bench_epoll_floor [THREADS]   listens on 127.0.0.1 (a port of the
//       system's choosing), prints "port N" and echoes every frame until
//       stdin closes. THREADS workers (default: one per CPU this process may
//       run on), each with an epoll set of its own; an acceptor hands each
//       new connection to the next worker. A worker takes whatever has
//       arrived in one non-blocking receive (many frames if the peer sent
//       many), answers every whole frame with one send of those bytes as they
//       lie in its buffer, and keeps the partial frame's bytes for the next
//       receive. An answer the socket does not take waits with its
//       connection (no reading meanwhile) and goes out on write readiness;
//       a bad length or a failed call closes that connection alone.
#include <sched.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "echo_wire.h"

namespace {

namespace wire = zelk::bench::wire;

constexpr int kBacklog = 4096;
constexpr int kEvents = 256;
// A connection's receive buffer starts here and grows to the largest frame.
constexpr std::size_t kFirstRoom = 16 * 1024;

struct Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kFirstRoom);
  std::size_t have = 0;              // bytes in `in`
  std::vector<std::uint8_t> unsent;  // an answer the socket did not take
  std::size_t unsentAt = 0;
};

void drop(Conn* c) {
  close(c->fd);  // leaves every epoll set with its last descriptor
  delete c;
}

// Sends what waits; false when the connection failed. Reading resumes once all is out.
bool flush(int ep, Conn* c) {
  while (c->unsentAt < c->unsent.size()) {
    ssize_t n = send(c->fd, c->unsent.data() + c->unsentAt, c->unsent.size() - c->unsentAt,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c->unsentAt += static_cast<std::size_t>(n);
  }
  c->unsent.clear();
  c->unsentAt = 0;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  return epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) == 0;
}

// One receive, every whole frame answered by one send; false when the connection ends.
bool serveRead(int ep, Conn* c) {
  if (c->have == c->in.size()) return false;  // cannot happen: room is made below
  ssize_t n = recv(c->fd, c->in.data() + c->have, c->in.size() - c->have, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  c->have += static_cast<std::size_t>(n);
  std::size_t whole = 0;
  while (c->have - whole >= wire::kHeader) {
    std::int32_t len = wire::lengthOf(c->in.data() + whole);
    if (!wire::validLength(len)) return false;
    std::size_t frame = wire::kHeader + static_cast<std::size_t>(len);
    if (c->have - whole < frame) {
      if (frame > c->in.size()) c->in.resize(frame);  // a partial frame at the front fits then
      break;
    }
    whole += frame;
  }
  if (whole == 0) return true;
  std::size_t sent = 0;
  while (sent < whole) {
    ssize_t s = send(c->fd, c->in.data() + sent, whole - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      c->unsent.assign(c->in.begin() + static_cast<std::ptrdiff_t>(sent),
                       c->in.begin() + static_cast<std::ptrdiff_t>(whole));
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.ptr = c;
      if (epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
      break;
    }
    sent += static_cast<std::size_t>(s);
  }
  std::memmove(c->in.data(), c->in.data() + whole, c->have - whole);
  c->have -= whole;
  if (c->in.size() < c->have + wire::kHeader) c->in.resize(c->have + kFirstRoom);
  return true;
}

void work(int ep) {
  epoll_event evs[kEvents];
  for (;;) {
    int n = epoll_wait(ep, evs, kEvents, -1);
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      bool ok = c->unsent.empty() ? serveRead(ep, c) : flush(ep, c);
      if (!ok) drop(c);
    }
  }
}

int cpusAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : cpusAllowed();
  if (threads < 1) {
    std::fprintf(stderr, "usage: bench_epoll_floor [THREADS]\n");
    return 2;
  }
  wire::raiseFileLimit();
  int port = 0;
  int l = wire::listenLoopback(kBacklog, &port);
  if (l < 0) {
    std::perror("bench_epoll_floor: listen");
    return 1;
  }
  std::vector<int> sets;
  for (int i = 0; i < threads; ++i) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      std::perror("bench_epoll_floor: epoll_create1");
      return 1;
    }
    sets.push_back(ep);
    std::thread(work, ep).detach();
  }
  std::thread([l, sets] {
    for (std::size_t next = 0;; next = (next + 1) % sets.size()) {
      int fd = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;  // a descriptor shortage passes; the peer sees a reset
      wire::noDelay(fd);
      Conn* c = new Conn(fd);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      if (epoll_ctl(sets[next], EPOLL_CTL_ADD, fd, &ev) != 0) drop(c);
    }
  }).detach();
  std::printf("port %d\n", port);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  std::fflush(stdout);
  _exit(0);  // stdin closed: the driver is done; the workers end with the process
}
