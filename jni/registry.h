// Java handles for native records.
//
// A handle is a slot index and a generation packed into a positive Java int,
// never an address: 0 never names a record, and a stale or forged handle
// finds nothing, exactly like 0. Every export works on a record through a
// Lease; a record that is retired while leases are out is finalized by the
// last lease to end, so no call ever touches freed memory.
#pragma once

#include <jni.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zelk {

using Finalizer = void (*)(void*);

class HandleRegistry {
 public:
  // A new handle for p of the given kind (1..255); fin runs once when the
  // handle is retired and its last lease has ended. 0 when the table is full.
  [[nodiscard]] jint add(void* p, int kind, Finalizer fin);

  // Takes a lease: the record of that kind, or null for 0, stale, forged,
  // retired or other-kind handles.
  [[nodiscard]] void* acquire(jint h, int kind);

  // Ends a lease taken by acquire.
  void release(jint h);

  // Retires a live handle the caller holds a lease on: later lookups fail.
  // Returns how many OTHER leases are out (threads inside a call with it), or
  // -1 when another caller retired it first: exactly one retire succeeds.
  int retire(jint h);

  // Live (not retired) handles, for tests.
  [[nodiscard]] int liveCount();

 private:
  struct Entry {
    void* ptr = nullptr;
    Finalizer fin = nullptr;
    std::uint32_t leases = 0;
    std::uint16_t gen = 1;
    std::uint8_t kind = 0;
    bool live = false;
    bool retired = false;
  };
  Entry* find(jint h);

  std::mutex mu_;
  std::vector<Entry> slots_;
  std::deque<std::uint32_t> free_;  // first in, first out: spreads reuse
  int live_ = 0;
};

// RAII lease.
class Lease {
 public:
  Lease(HandleRegistry& reg, jint h, int kind) : reg_(reg), h_(h), p_(reg.acquire(h, kind)) {}
  ~Lease() {
    if (p_) reg_.release(h_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  explicit operator bool() const { return p_ != nullptr; }
  template <class T>
  [[nodiscard]] T* as() const {
    return static_cast<T*>(p_);
  }
  // Retires the handle; returns the number of other leases out, -1 when it
  // was already retired.
  int retire() { return reg_.retire(h_); }

 private:
  HandleRegistry& reg_;
  jint h_;
  void* p_;
};

}  // namespace zelk
