// POSIX backend of the periodic timer: one thread of this layer, started on
// first use, sleeping until the earliest deadline (monotonic clock).
//
// Deadlines live in a binary heap of timer ids with room for every timer the
// id table can hold, allocated once with it: arming and stopping allocate
// nothing, and a timer that is stopped leaves the heap at once. Arming wakes the thread only when
// the new deadline comes before the one it sleeps towards; stopping never wakes it (at worst it
// wakes once for a deadline that is gone and sleeps again). A guarded operation that arms and stops
// a timer per transfer thus costs the timer thread nothing.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/fault.h"
#include "platform/gentable.h"
#include "platform/platform.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  std::uint32_t periodMs = 0;
  TimerProc proc = nullptr;
  std::uintptr_t user = 0;
  Clock::time_point due{};
  std::uint32_t heapPos = 0;  // place in the heap + 1, 0 = not queued
};

// A timer id names a slot and its generation (platform/gentable.h): an id
// that was killed never names a later timer before 2^20 others were set.
constexpr unsigned kIdIndexBits = 16;
constexpr unsigned kIdGenBits = 16;
constexpr std::uint32_t kIdReuseDelay = 16;  // 16 * 2^16 >= 2^20
using TimerTable = GenTable<Timer, kIdIndexBits, kIdGenBits, kIdReuseDelay>;

class TimerThread {
 public:
  [[nodiscard]] bool ok() const noexcept { return timers_.ok() && heap_; }

  unsigned add(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) noexcept {
    std::unique_lock lock(mu_);
    if (!started_) start();
    if (!started_) return 0;
    auto due = Clock::now() + std::chrono::milliseconds(periodMs);
    unsigned id = timers_.issue(Timer{periodMs, proc, user, due, 0});
    if (id == 0) return 0;
    push(id);
    if (waiting_ && due < sleepingUntil_) cv_.notify_one();
    return id;
  }

  void remove(unsigned id) noexcept {
    std::unique_lock lock(mu_);
    Timer* t = timers_.find(id);
    if (!t) return;
    erase(*t);
    timers_.retire(id);
    // A firing of this timer under way on the timer thread ends before the
    // stop returns, unless the stop comes from inside it.
    if (std::this_thread::get_id() == threadId_) return;
    while (running_ == id) fired_.wait(lock);
  }

 private:
  void start() noexcept {
    // The thread must not take signals meant for the host process (a JVM
    // routes its own); block them all while it is created so it inherits
    // an all-blocked mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      if (fault::hit(fault::Call::osThreadStart, nullptr)) throw std::bad_alloc();
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
      started_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // The heap: ids ordered by due time, then id; each timer knows its place.
  // Callers hold mu_.
  Timer& at(std::uint32_t pos) noexcept { return *timers_.find(heap_[pos]); }
  bool before(std::uint32_t a, std::uint32_t b) noexcept {
    const Timer& x = at(a);
    const Timer& y = at(b);
    return x.due < y.due || (x.due == y.due && heap_[a] < heap_[b]);
  }
  void place(std::uint32_t pos, unsigned id) noexcept {
    heap_[pos] = id;
    timers_.find(id)->heapPos = pos + 1;
  }
  void swapAt(std::uint32_t a, std::uint32_t b) noexcept {
    unsigned ia = heap_[a];
    place(a, heap_[b]);
    place(b, ia);
  }
  void siftUp(std::uint32_t pos) noexcept {
    while (pos > 0) {
      std::uint32_t parent = (pos - 1) / 2;
      if (!before(pos, parent)) break;
      swapAt(pos, parent);
      pos = parent;
    }
  }
  void siftDown(std::uint32_t pos) noexcept {
    for (;;) {
      std::uint32_t least = pos;
      std::uint32_t l = 2 * pos + 1;
      std::uint32_t r = l + 1;
      if (l < size_ && before(l, least)) least = l;
      if (r < size_ && before(r, least)) least = r;
      if (least == pos) return;
      swapAt(pos, least);
      pos = least;
    }
  }
  // Room for every issued id: the heap never holds more than the table.
  void push(unsigned id) noexcept {
    place(size_, id);
    siftUp(size_++);
  }
  void erase(Timer& t) noexcept {
    if (t.heapPos == 0) return;
    std::uint32_t pos = t.heapPos - 1;
    t.heapPos = 0;
    if (pos != --size_) {
      place(pos, heap_[size_]);
      siftDown(pos);
      siftUp(pos);
    }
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
    threadId_ = std::this_thread::get_id();
    for (;;) {
      if (size_ == 0) {
        sleep(lock, Clock::time_point::max());
        continue;
      }
      unsigned id = heap_[0];
      Timer& t = *timers_.find(id);
      Clock::time_point due = t.due;
      if (Clock::now() < due) {
        sleep(lock, due);
        continue;
      }
      // Periodic: the next firing is one period after this one was due.
      t.due = due + std::chrono::milliseconds(t.periodMs);
      siftDown(0);
      TimerProc proc = t.proc;
      std::uintptr_t user = t.user;
      running_ = id;
      lock.unlock();
      proc(id, 0, user, 0, 0);
      lock.lock();
      running_ = 0;
      fired_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fired_;  // a firing has ended
  unsigned running_ = 0;           // the timer whose proc runs now, 0 = none
  std::thread::id threadId_{};
  TimerTable timers_;
  std::unique_ptr<unsigned[]> heap_{new (std::nothrow) unsigned[TimerTable::kCapacity]};
  std::uint32_t size_ = 0;  // ids in heap_
  Clock::time_point sleepingUntil_ = Clock::time_point::max();
  bool waiting_ = false;  // the thread sleeps and needs a notify to see news
  bool started_ = false;
};

// Never destroyed: the thread lives as long as the process, and a library
// that the host keeps loaded must not run destructors under a live thread.
// Made on first use; null while it cannot be allocated (a later call tries
// again).
TimerThread* timerThread() noexcept {
  static std::atomic<TimerThread*> g_thread{nullptr};
  TimerThread* t = g_thread.load(std::memory_order_acquire);
  if (t) return t;
  auto* fresh = fault::hit(fault::Call::alloc, nullptr) ? nullptr : new (std::nothrow) TimerThread;
  if (!fresh || !fresh->ok()) {
    delete fresh;
    return nullptr;
  }
  if (g_thread.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread won; this one never started its thread
  return t;
}

}  // namespace

unsigned timerSet(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) {
  if (int err = 0; fault::hit(fault::Call::timerSet, &err)) {
    errno = err;
    return 0;
  }
  if (periodMs == 0 || proc == nullptr) {
    errno = EINVAL;
    return 0;
  }
  TimerThread* t = timerThread();
  unsigned id = t ? t->add(periodMs, proc, user) : 0;
  if (id == 0) errno = t ? EAGAIN : ENOMEM;
  return id;
}

void timerKill(unsigned id) {
  if (id == 0) return;
  if (TimerThread* t = timerThread()) t->remove(id);
}

}  // namespace plat
