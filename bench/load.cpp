// The native load generator of the side-by-side benchmark (scripts/bench.sh):
// many closed-loop echo connections on a few threads, so that the load is not
// what limits a server. Each connection sends one frame, waits for its
// answer, checks every byte of it (header, comp and payload), records the
// round trip and sends the next; each worker thread owns its connections in
// an epoll set of its own (level-triggered, one receive per readiness).
//
//   bench_load [THREADS]   (default 4) reads commands on stdin, one answer
//                          line each ("error ..." on failure):
//   start PORT SIZE C WARM_MS   opens C connections to 127.0.0.1:PORT in
//       batches, each sending one SIZE-byte frame; a connection that has its
//       first answer waits until all are open (so the opening is not slowed by
//       the load of those before), then all start the closed loop together;
//       returns after WARM_MS of it: "ready CONNECT_MS ANSWERED" (how long
//       opening took, and how many first answers came by the warm-up: a server
//       that stops answering a batch is not waited for again while opening,
//       and the warm-up starts once every first answer came or
//       kAllAnsweredLimitMs passed, so that a server still starting up is not
//       measured starting).
//   begin PID     starts a window of figures (PID: a server whose CPU time
//                 to read from /proc over it, 0 for none): "begun".
//   end           ends it: "key=value ..." (below).
//   window MS PID begin, MS milliseconds, end.
//   stop          closes every connection: "stopped".
//
// A window's figures: ms (its length), messages, rate (answers/s), p50, p99,
// p999 (us per round trip, from its send to its whole answer), min_median
// and min_fair (the fewest answers one connection got over the median
// connection's, and over total / C), served (connections answered in the
// window), errors (connections lost since start: closed, failed, or an answer
// that was not the frame sent), open, server_cpu_s (the server's user + system
// time over the window), load_cpu_s (this process's), busiest (the busiest
// worker thread's share of the window, 0..1).
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_wire.h"

namespace {

namespace wire = zelk::bench::wire;

constexpr int kDefaultThreads = 4;
// Connections opened at once; each batch's first answers are awaited before
// the next (so a listener with a small backlog is never flooded), for at most
// kBatchAnswerLimitMs; after one batch goes unanswered, handshakes only.
constexpr int kConnectBatch = 16;
constexpr int kBatchAnswerLimitMs = 1000;
constexpr int kAllAnsweredLimitMs = 3000;
constexpr int kConnectLimitMs = 10000;
constexpr int kEvents = 256;
// The payload's first bytes carry the connection and the frame's number, so an
// answer to another frame or connection never passes the check.
constexpr int kStampBytes = 8;

std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Round-trip times in ns, log-linear: exact below 256 ns, then 128 buckets per
// power of two (under 0.8 % apart), like an HDR histogram of two digits.
class Histogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr int kBuckets = (64 - kSubBits) * (1 << kSubBits) + (2 << kSubBits);

  void add(std::uint64_t v) { ++counts_[bucketOf(v)]; }
  void merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
  }
  void clear() { std::fill(counts_.begin(), counts_.end(), 0); }

  // The value below which a fraction q of the samples lie (a bucket's middle); 0 when empty.
  double at(double q) const {
    std::uint64_t total = 0;
    for (std::uint64_t c : counts_) total += c;
    if (total == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return static_cast<double>(lowest(i)) + static_cast<double>(width(i)) / 2;
    }
    return 0;
  }

 private:
  static int bucketOf(std::uint64_t v) {
    if (v < (2u << kSubBits)) return static_cast<int>(v);
    int shift = 63 - __builtin_clzll(v) - kSubBits;
    return shift * (1 << kSubBits) + static_cast<int>(v >> shift);
  }
  static std::uint64_t lowest(int i) {
    if (i < (2 << kSubBits)) return static_cast<std::uint64_t>(i);
    int shift = i / (1 << kSubBits) - 1;
    return static_cast<std::uint64_t>(i - shift * (1 << kSubBits)) << shift;
  }
  static std::uint64_t width(int i) {
    return i < (2 << kSubBits) ? 1 : std::uint64_t{1} << (i / (1 << kSubBits) - 1);
  }
  std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(kBuckets);
};

struct Conn {
  int fd = -1;
  std::uint32_t index = 0;
  std::uint32_t seq = 0;     // the frame in flight
  std::uint64_t sentAt = 0;  // when its first byte went
  std::size_t sent = 0;      // bytes of it the socket took
  std::size_t got = 0;       // bytes of its answer so far
  std::vector<std::uint8_t> out, in;
  // Answers in the window `window` (counted lazily: a new window starts at 0).
  std::uint32_t window = 0;
  std::uint64_t answers = 0;
  bool lost = false;
};

struct Worker {
  int ep = -1;
  int wake = -1;  // eventfd: the coordinator's "look at the flags"
  pthread_t thread{};
  // Connections answered while the others were still opening: they wait for the start.
  std::vector<Conn*> parked;
  // Written by the worker only; read by the coordinator after the worker acknowledged.
  Histogram hist;
  std::uint32_t window = 0;
  std::uint64_t messages = 0;
  std::atomic<std::uint64_t> acked{0};
};

class Load {
 public:
  explicit Load(int threads) : workers_(static_cast<std::size_t>(threads)) {}

  std::string start(int port, int size, int conns, int warmMs);
  std::string begin(long pid);
  std::string end();
  std::string stop();

 private:
  void run(Worker& w);
  void onReadable(Worker& w, Conn& c);
  void answered(Worker& w, Conn& c);
  void sendFrame(Worker& w, Conn& c);
  void sendNext(Worker& w, Conn& c, std::uint64_t now);
  void lose(Conn& c);
  void syncWorkers();

  std::vector<Worker> workers_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int size_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> looping_{false};  // every connection is open: the closed loop runs
  std::atomic<bool> measuring_{false};
  std::atomic<std::uint32_t> window_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> firstAnswers_{0};
  std::mutex firstLock_;
  std::condition_variable firstAnswered_;
  std::atomic<std::uint64_t> syncSeq_{0};
  // The window's start: time, server CPU ticks, this process's CPU, each worker's CPU.
  std::uint64_t beganNs_ = 0;
  long serverPid_ = 0;
  double serverCpu0_ = 0, loadCpu0_ = 0;
  std::vector<double> workerCpu0_;
};

double threadCpuSeconds(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// user + system time of a process from /proc/PID/stat, in seconds; -1 when unknown.
double serverCpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t paren = s.rfind(')');  // the command's name may hold spaces
  if (paren == std::string::npos) return -1;
  std::istringstream rest(s.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void stamp(Conn& c, int size) {
  wire::putLength(c.out.data(), size);
  c.out[wire::kCompAt] = static_cast<std::uint8_t>(c.seq);
  std::uint8_t id[kStampBytes];
  std::uint32_t words[2] = {c.index, c.seq};
  std::memcpy(id, words, sizeof id);
  std::memcpy(c.out.data() + wire::kHeader, id,
              static_cast<std::size_t>(std::min(size, kStampBytes)));
}

void Load::lose(Conn& c) {
  if (c.lost) return;
  c.lost = true;
  close(c.fd);  // leaves the epoll set with it
  if (!stopping_.load(std::memory_order_relaxed)) errors_.fetch_add(1, std::memory_order_relaxed);
}

void Load::sendFrame(Worker& w, Conn& c) {
  std::size_t total = c.out.size();
  while (c.sent < total) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, total - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return lose(c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;  // the rest goes on write readiness
      ev.data.ptr = &c;
      if (epoll_ctl(w.ep, EPOLL_CTL_MOD, c.fd, &ev) != 0) lose(c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
}

void Load::answered(Worker& w, Conn& c) {
  std::uint64_t now = nowNs();
  if (std::memcmp(c.in.data(), c.out.data(), c.out.size()) != 0) return lose(c);
  if (c.seq == 0) {
    firstAnswers_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(firstLock_);
    firstAnswered_.notify_all();
  }
  if (measuring_.load(std::memory_order_acquire)) {
    std::uint32_t win = window_.load(std::memory_order_relaxed);
    if (w.window != win) {
      w.window = win;
      w.hist.clear();
      w.messages = 0;
    }
    if (c.window != win) {
      c.window = win;
      c.answers = 0;
    }
    w.hist.add(now - c.sentAt);
    ++w.messages;
    ++c.answers;
  }
  if (c.sent < c.out.size()) return lose(c);  // an answer before the whole frame went: not an echo
  if (!looping_.load(std::memory_order_acquire)) {
    w.parked.push_back(&c);
    return;
  }
  sendNext(w, c, now);
}

void Load::sendNext(Worker& w, Conn& c, std::uint64_t now) {
  ++c.seq;
  c.sent = 0;
  c.got = 0;
  stamp(c, size_);
  c.sentAt = now;
  sendFrame(w, c);
}

void Load::onReadable(Worker& w, Conn& c) {
  ssize_t n = recv(c.fd, c.in.data() + c.got, c.in.size() - c.got, MSG_DONTWAIT);
  if (n == 0) return lose(c);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) lose(c);
    return;
  }
  c.got += static_cast<std::size_t>(n);
  if (c.got == c.in.size()) answered(w, c);
}

void Load::run(Worker& w) {
  epoll_event evs[kEvents];
  while (!stopping_.load(std::memory_order_relaxed)) {
    int n = epoll_wait(w.ep, evs, kEvents, -1);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {  // the coordinator's wake
        std::uint64_t seq;
        if (read(w.wake, &seq, sizeof seq) == sizeof seq) {
          if (looping_.load(std::memory_order_acquire)) {
            std::uint64_t now = nowNs();
            for (Conn* c : w.parked) {
              if (!c->lost) sendNext(w, *c, now);
            }
            w.parked.clear();
          }
          w.acked.store(syncSeq_.load(std::memory_order_acquire), std::memory_order_release);
          std::lock_guard<std::mutex> hold(firstLock_);
          firstAnswered_.notify_all();
        }
        continue;
      }
      Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
      if (c.lost) continue;
      if ((evs[i].events & EPOLLOUT) && c.sent < c.out.size()) {
        sendFrame(w, c);
        if (!c.lost && c.sent == c.out.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &c;
          if (epoll_ctl(w.ep, EPOLL_CTL_MOD, c.fd, &ev) != 0) lose(c);
        }
      }
      if (!c.lost && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) onReadable(w, c);
    }
  }
}

// Every worker has seen the flags as they are now, and its figures may be read.
void Load::syncWorkers() {
  std::uint64_t seq = ++syncSeq_;
  for (Worker& w : workers_) {
    std::uint64_t one = 1;
    if (write(w.wake, &one, sizeof one) != sizeof one) std::abort();
  }
  std::unique_lock<std::mutex> hold(firstLock_);
  firstAnswered_.wait(hold, [&] {
    for (Worker& w : workers_) {
      if (w.acked.load(std::memory_order_acquire) < seq) return false;
    }
    return true;
  });
}

std::string Load::start(int port, int size, int conns, int warmMs) {
  if (!threads_.empty()) stop();
  if (size < 1 || size > wire::kMaxPayload || conns < 1) return "error bad start";
  size_ = size;
  stopping_ = false;
  looping_ = false;
  measuring_ = false;
  errors_ = 0;
  firstAnswers_ = 0;
  for (Worker& w : workers_) {
    w.ep = epoll_create1(EPOLL_CLOEXEC);
    w.wake = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (w.ep < 0 || w.wake < 0 || epoll_ctl(w.ep, EPOLL_CTL_ADD, w.wake, &ev) != 0) {
      return "error epoll: " + std::string(std::strerror(errno));
    }
    w.window = 0;
    w.parked.clear();
    w.acked = syncSeq_.load();
  }
  for (Worker& w : workers_) threads_.emplace_back([this, &w] { run(w); });
  for (std::size_t i = 0; i < workers_.size(); ++i)
    workers_[i].thread = threads_[i].native_handle();

  std::uint64_t begun = nowNs();
  sockaddr_in to = wire::loopback(port);
  std::size_t frame = wire::kHeader + static_cast<std::size_t>(size);
  bool awaitAnswers = true;
  for (int first = 0; first < conns; first += kConnectBatch) {
    int batch = std::min(kConnectBatch, conns - first);
    std::vector<pollfd> pending;
    for (int k = 0; k < batch; ++k) {
      auto c = std::make_unique<Conn>();
      c->index = static_cast<std::uint32_t>(first + k);
      c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c->fd < 0) return "error socket: " + std::string(std::strerror(errno));
      wire::noDelay(c->fd);
      if (connect(c->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
          errno != EINPROGRESS) {
        int e = errno;
        close(c->fd);
        return "error connect: " + std::string(std::strerror(e));
      }
      pending.push_back(pollfd{c->fd, POLLOUT, 0});
      c->out.assign(frame, 0);
      c->in.assign(frame, 0);
      for (std::size_t b = wire::kHeader + kStampBytes; b < frame; ++b) {
        c->out[b] = static_cast<std::uint8_t>(b * 7 + c->index);
      }
      conns_.push_back(std::move(c));
    }
    std::uint64_t deadline = nowNs() + kConnectLimitMs * 1000000ull;
    for (pollfd& p : pending) {
      while (p.revents == 0) {
        std::uint64_t now = nowNs();
        if (now >= deadline)
          return "error connect: no handshake in " + std::to_string(kConnectLimitMs) + " ms";
        if (poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1)) < 0 && errno != EINTR) {
          return "error poll: " + std::string(std::strerror(errno));
        }
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return "error connect: " + std::string(std::strerror(err));
    }
    for (int k = 0; k < batch; ++k) {
      Conn& c = *conns_[static_cast<std::size_t>(first + k)];
      Worker& w = workers_[c.index % workers_.size()];
      stamp(c, size);
      c.sentAt = nowNs();
      // The first frame goes before the worker sees the connection (nothing else touches it
      // yet); what the socket does not take goes on write readiness.
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        lose(c);
        continue;
      }
      c.sent = n < 0 ? 0 : static_cast<std::size_t>(n);
      epoll_event ev{};
      ev.events = c.sent < c.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN;
      ev.data.ptr = &c;
      if (epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev) != 0)
        return "error epoll_ctl: " + std::string(std::strerror(errno));
    }
    if (awaitAnswers) {
      std::unique_lock<std::mutex> hold(firstLock_);
      auto want = static_cast<std::uint64_t>(first + batch);
      awaitAnswers = firstAnswered_.wait_for(hold, std::chrono::milliseconds(kBatchAnswerLimitMs),
                                             [&] { return firstAnswers_.load() >= want; });
    }
  }
  std::uint64_t connected = nowNs();
  looping_.store(true, std::memory_order_release);
  syncWorkers();  // the parked connections send their next frames
  {
    std::unique_lock<std::mutex> hold(firstLock_);
    firstAnswered_.wait_for(hold, std::chrono::milliseconds(kAllAnsweredLimitMs), [&] {
      return firstAnswers_.load() >= static_cast<std::uint64_t>(conns);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(warmMs));
  char answer[96];
  std::snprintf(answer, sizeof answer, "ready %.0f %llu",
                static_cast<double>(connected - begun) / 1e6,
                static_cast<unsigned long long>(firstAnswers_.load()));
  return answer;
}

std::string Load::begin(long pid) {
  if (conns_.empty()) return "error no run started";
  serverPid_ = pid;
  workerCpu0_.clear();
  for (Worker& w : workers_) workerCpu0_.push_back(threadCpuSeconds(w.thread));
  loadCpu0_ = processCpuSeconds();
  serverCpu0_ = serverCpuSeconds(pid);
  window_.fetch_add(1, std::memory_order_relaxed);
  beganNs_ = nowNs();
  measuring_.store(true, std::memory_order_release);
  return "begun";
}

std::string Load::end() {
  if (!measuring_.load()) return "error no window begun";
  measuring_.store(false, std::memory_order_release);
  std::uint64_t endedNs = nowNs();
  double serverCpu = serverCpu0_ < 0 ? -1 : serverCpuSeconds(serverPid_) - serverCpu0_;
  double loadCpu = processCpuSeconds() - loadCpu0_;
  double secs = static_cast<double>(endedNs - beganNs_) / 1e9;
  double busiest = 0;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    busiest = std::max(busiest, (threadCpuSeconds(workers_[i].thread) - workerCpu0_[i]) / secs);
  }
  syncWorkers();
  std::uint32_t win = window_.load();
  Histogram all;
  std::uint64_t messages = 0;
  for (Worker& w : workers_) {
    if (w.window != win) continue;  // no answer in this window
    all.merge(w.hist);
    messages += w.messages;
  }
  std::vector<std::uint64_t> per;
  std::uint64_t served = 0, open = 0;
  for (auto& c : conns_) {
    std::uint64_t n = c->window == win ? c->answers : 0;
    per.push_back(n);
    served += n > 0;
    open += !c->lost;
  }
  std::sort(per.begin(), per.end());
  double median = static_cast<double>(per[per.size() / 2]);
  double fair = static_cast<double>(messages) / static_cast<double>(per.size());
  double fewest = static_cast<double>(per.front());
  char answer[512];
  std::snprintf(answer, sizeof answer,
                "ms=%.1f messages=%llu rate=%.1f p50=%.1f p99=%.1f p999=%.1f min_median=%.3f "
                "min_fair=%.3f served=%llu errors=%llu open=%llu server_cpu_s=%.3f load_cpu_s=%.3f "
                "busiest=%.3f",
                secs * 1e3, static_cast<unsigned long long>(messages),
                static_cast<double>(messages) / secs, all.at(0.50) / 1e3, all.at(0.99) / 1e3,
                all.at(0.999) / 1e3, median > 0 ? fewest / median : 0.0,
                fair > 0 ? fewest / fair : 0.0, static_cast<unsigned long long>(served),
                static_cast<unsigned long long>(errors_.load()),
                static_cast<unsigned long long>(open), serverCpu, loadCpu, busiest);
  return answer;
}

std::string Load::stop() {
  stopping_ = true;
  for (Worker& w : workers_) {
    std::uint64_t one = 1;
    if (w.wake >= 0 && write(w.wake, &one, sizeof one) != sizeof one) std::abort();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (auto& c : conns_) {
    if (!c->lost) close(c->fd);
  }
  conns_.clear();
  for (Worker& w : workers_) {
    if (w.ep >= 0) close(w.ep);
    if (w.wake >= 0) close(w.wake);
    w.ep = w.wake = -1;
  }
  measuring_ = false;
  return "stopped";
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : kDefaultThreads;
  if (threads < 1) {
    std::fprintf(stderr, "usage: bench_load [THREADS]\n");
    return 2;
  }
  wire::raiseFileLimit();
  Load load(threads);
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char cmd[16] = {};
    long a = 0, b = 0, c = 0, d = 0;
    int n = std::sscanf(line, "%15s %ld %ld %ld %ld", cmd, &a, &b, &c, &d);
    std::string what = n >= 1 ? cmd : "";
    std::string answer;
    if (what == "start" && n == 5) {
      answer = load.start(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
                          static_cast<int>(d));
    } else if (what == "begin" && n == 2) {
      answer = load.begin(a);
    } else if (what == "end" && n == 1) {
      answer = load.end();
    } else if (what == "window" && n == 3) {
      answer = load.begin(b);
      if (answer == "begun") {
        std::this_thread::sleep_for(std::chrono::milliseconds(a));
        answer = load.end();
      }
    } else if (what == "stop" && n == 1) {
      answer = load.stop();
    } else {
      answer = "error bad command";
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  load.stop();
  return 0;
}
