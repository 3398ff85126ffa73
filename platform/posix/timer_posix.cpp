// POSIX backend of the periodic timer: one thread of this layer, started on
// first use, sleeping on a min-heap of deadlines (monotonic clock).
//
// Arming or disarming wakes the thread only when the earliest deadline moves
// earlier; a disarmed entry stays in the heap and is skipped when it comes up.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  std::uint32_t periodMs;
  TimerProc proc;
  std::uintptr_t user;
  std::uint64_t seq;  // which heap entry is current for this timer
};

struct HeapEntry {
  Clock::time_point due;
  unsigned id;
  std::uint64_t seq;
  bool operator>(const HeapEntry& o) const { return due > o.due; }
};

class TimerThread {
 public:
  unsigned add(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) {
    std::unique_lock lock(mu_);
    if (!started_) start();
    if (!started_) return 0;
    unsigned id = nextId();
    std::uint64_t seq = ++seq_;
    timers_.emplace(id, Timer{periodMs, proc, user, seq});
    auto due = Clock::now() + std::chrono::milliseconds(periodMs);
    bool earliest = heap_.empty() || due < heap_.top().due;
    heap_.push(HeapEntry{due, id, seq});
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(unsigned id) {
    std::lock_guard lock(mu_);
    timers_.erase(id);
  }

 private:
  unsigned nextId() {
    // Ids are never 0 and not reused while a timer holds them.
    for (;;) {
      unsigned id = ++lastId_;
      if (id != 0 && timers_.find(id) == timers_.end()) return id;
    }
  }

  void start() {
    // The thread must not take signals meant for the host process (a JVM
    // routes its own); block them all while it is created so it inherits
    // an all-blocked mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
      started_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Drop entries whose timer was removed or re-queued.
      while (!heap_.empty()) {
        auto it = timers_.find(heap_.top().id);
        if (it != timers_.end() && it->second.seq == heap_.top().seq) break;
        heap_.pop();
      }
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      HeapEntry top = heap_.top();
      if (Clock::now() < top.due) {
        cv_.wait_until(lock, top.due);
        continue;
      }
      heap_.pop();
      Timer& t = timers_.at(top.id);
      // Periodic: the next firing is one period after this one was due.
      t.seq = ++seq_;
      heap_.push(HeapEntry{top.due + std::chrono::milliseconds(t.periodMs), top.id, t.seq});
      TimerProc proc = t.proc;
      std::uintptr_t user = t.user;
      lock.unlock();
      proc(top.id, 0, user, 0, 0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> heap_;
  std::unordered_map<unsigned, Timer> timers_;
  unsigned lastId_ = 0;
  std::uint64_t seq_ = 0;
  bool started_ = false;
};

// Never destroyed: the thread lives as long as the process, and a library
// that the host keeps loaded must not run destructors under a live thread.
TimerThread& timerThread() {
  static TimerThread* t = new TimerThread;
  return *t;
}

}  // namespace

unsigned timerSet(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) {
  if (periodMs == 0 || proc == nullptr) {
    errno = EINVAL;
    return 0;
  }
  unsigned id = timerThread().add(periodMs, proc, user);
  if (id == 0) errno = EAGAIN;
  return id;
}

void timerKill(unsigned id) {
  if (id != 0) timerThread().remove(id);
}

}  // namespace plat
