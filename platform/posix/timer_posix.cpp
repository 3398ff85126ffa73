// POSIX backend of the periodic timer: one thread of this layer, started on
// first use, sleeping until the earliest deadline (monotonic clock).
//
// Deadlines live in an ordered set, so a timer that is stopped leaves nothing
// behind. Arming wakes the thread only when the new deadline comes before
// the one it sleeps towards; stopping never wakes it (at worst it wakes once
// for a deadline that is gone and sleeps again). A guarded operation that
// arms and stops a timer per transfer thus costs the timer thread nothing.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  std::uint32_t periodMs = 0;
  TimerProc proc = nullptr;
  std::uintptr_t user = 0;
  Clock::time_point due{};
  std::uint32_t gen = 0;
  bool live = false;
};

// A timer id is its slot (plus one, so never 0) and the slot's generation:
// an id that was killed never names the slot's next timer.
constexpr unsigned kSlotBits = 20;
constexpr unsigned kSlotMask = (1u << kSlotBits) - 1;

class TimerThread {
 public:
  unsigned add(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) {
    std::unique_lock lock(mu_);
    if (!started_) start();
    if (!started_) return 0;
    auto due = Clock::now() + std::chrono::milliseconds(periodMs);
    unsigned id;
    try {
      std::uint32_t idx;
      if (!free_.empty()) {
        idx = free_.back();
        free_.pop_back();
      } else {
        if (slots_.size() >= kSlotMask) return 0;
        slots_.emplace_back();
        idx = static_cast<std::uint32_t>(slots_.size() - 1);
      }
      Timer& t = slots_[idx];
      id = (((t.gen + 1) & (~0u >> kSlotBits)) << kSlotBits) | (idx + 1);
      try {
        queue_.emplace(due, id);
      } catch (...) {
        free_.push_back(idx);
        throw;
      }
      t.gen = id >> kSlotBits;
      t.periodMs = periodMs;
      t.proc = proc;
      t.user = user;
      t.due = due;
      t.live = true;
    } catch (...) {
      return 0;
    }
    if (waiting_ && due < sleepingUntil_) cv_.notify_one();
    return id;
  }

  void remove(unsigned id) {
    std::lock_guard lock(mu_);
    Timer* t = find(id);
    if (!t) return;
    queue_.erase({t->due, id});
    t->live = false;
    free_.push_back((id & kSlotMask) - 1);
  }

 private:
  Timer* find(unsigned id) {
    unsigned idx = id & kSlotMask;
    if (idx == 0 || idx > slots_.size()) return nullptr;
    Timer& t = slots_[idx - 1];
    return t.live && t.gen == (id >> kSlotBits) ? &t : nullptr;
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

  void sleep(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    waiting_ = true;
    sleepingUntil_ = until;
    if (until == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
    waiting_ = false;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleep(lock, Clock::time_point::max());
        continue;
      }
      auto [due, id] = *queue_.begin();
      if (Clock::now() < due) {
        sleep(lock, due);
        continue;
      }
      queue_.erase(queue_.begin());
      Timer& t = *find(id);
      // Periodic: the next firing is one period after this one was due.
      t.due = due + std::chrono::milliseconds(t.periodMs);
      try {
        queue_.emplace(t.due, id);
      } catch (...) {
        // No room to queue the next firing: this one is the last.
      }
      TimerProc proc = t.proc;
      std::uintptr_t user = t.user;
      lock.unlock();
      proc(id, 0, user, 0, 0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Clock::time_point, unsigned>> queue_;
  std::vector<Timer> slots_;
  std::vector<std::uint32_t> free_;
  Clock::time_point sleepingUntil_ = Clock::time_point::max();
  bool waiting_ = false;  // the thread sleeps and needs a notify to see news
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
