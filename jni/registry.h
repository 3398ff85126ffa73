// Java handles for native records.
//
// A handle is a slot index and a generation packed into a positive Java int,
// never an address: 0 never names a record, and a stale or forged handle
// finds nothing, exactly like 0. Every export works on a record through a
// Lease; a record that is retired while leases are out is finalized by the
// last lease to end, so no call ever touches freed memory.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/gentable.h"

namespace zelk {

using Finalizer = void (*)(void*);

// Every member may be called from any thread; none logs, none throws.
// acquire, release (but the last of a retired handle) and retire take no
// lock: a slot's handle, kind, retired mark and lease count share one atomic
// word. add, liveCount and the last release of a retired handle take the
// registry's own short lock, which orders the reuse of slots.
class HandleRegistry {
 public:
  // Handle layout: 16 bits of slot index, 15 of generation (a handle is a
  // positive int). A retired handle comes back only after at least 2^20
  // other handles were issued (see platform/gentable.h).
  static constexpr unsigned kIndexBits = 16;
  static constexpr unsigned kGenBits = 15;
  static constexpr std::uint32_t kReuseDelay = 32;  // 32 * 2^15 = 2^20
  static_assert(kIndexBits + kGenBits == 31);

  // A new handle for p of the given kind (1..255); fin runs once when the
  // handle is retired and its last lease has ended. 0 when the table is full
  // or its storage could not be allocated.
  [[nodiscard]] jint add(void* p, int kind, Finalizer fin) noexcept;

  // Takes a lease: the record of that kind, or null for 0, stale, forged,
  // retired or other-kind handles. Lock-free.
  [[nodiscard]] void* acquire(jint h, int kind) noexcept;

  // Ends a lease taken by acquire; the last lease of a retired handle runs
  // its finalizer (after the lock, which it takes to free the slot).
  void release(jint h) noexcept;

  // Retires a live handle the caller holds a lease on: later lookups fail.
  // Returns how many OTHER leases are out (threads inside a call with it), or
  // -1 when another caller retired it first: exactly one retire succeeds.
  // Lock-free.
  int retire(jint h) noexcept;

  // Live (not retired) handles: for tests, and the number of the exports'
  // log line when no handle can be had.
  [[nodiscard]] int liveCount() noexcept;

  // False when the table's storage could not be allocated: add gives 0.
  [[nodiscard]] bool ok() const noexcept { return table_.ok() && entries_; }

  HandleRegistry() noexcept;
  ~HandleRegistry();
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

 private:
  // The slot's state word: the handle it is issued under (0 = none) in the
  // high 32 bits, then the kind (8 bits), the retired mark (1 bit) and the
  // lease count (23 bits). A lease is taken by one compare-and-swap on a word
  // that still names the handle, the kind and no retirement, so a slot whose
  // handle changed is never leased under the old one.
  static constexpr unsigned kLeaseBits = 23;
  static constexpr std::uint64_t kLeaseMask = (std::uint64_t{1} << kLeaseBits) - 1;
  static constexpr std::uint64_t kRetiredBit = std::uint64_t{1} << kLeaseBits;
  static constexpr unsigned kKindShift = kLeaseBits + 1;

  // The record and finalizer are written before the word names the handle
  // (release) and read only by a holder of a lease (acquire), so they need
  // no lock. One cache line each: the connections' threads lease their
  // own slots at once and must not share a line.
  static constexpr std::size_t kCacheLine = 64;
  struct alignas(kCacheLine) Entry {
    std::atomic<std::uint64_t> word{0};
    void* ptr = nullptr;
    Finalizer fin = nullptr;
  };
  Entry* entry(jint h) noexcept;
  static std::uint64_t nameOf(jint h, int kind) noexcept {
    return (std::uint64_t{static_cast<std::uint32_t>(h)} << 32) |
           (std::uint64_t{static_cast<std::uint8_t>(kind)} << kKindShift);
  }

  using Slots = plat::GenTable<char, kIndexBits, kGenBits, kReuseDelay>;
  std::mutex mu_;  // guards table_ (issuing and freeing slots)
  Slots table_;
  // Room for every slot, zero pages from the system; a slot is constructed
  // when first issued, so pages of slots never used are never touched.
  void* block_ = nullptr;
  Entry* entries_ = nullptr;
  std::atomic<std::uint32_t> made_{0};  // entries 1..made_ are constructed
  std::atomic<int> live_{0};
};

// The process-wide registry of one library: created on first use and never
// destroyed (a library that stays loaded runs no destructor under a live
// thread). Null only while its storage cannot be allocated; a later call
// tries again.
[[nodiscard]] HandleRegistry* processRegistry() noexcept;

// RAII lease. A null registry (none could be allocated) gives no lease.
class Lease {
 public:
  Lease(HandleRegistry* reg, jint h, int kind) noexcept
      : reg_(reg), h_(h), p_(reg ? reg->acquire(h, kind) : nullptr) {}
  Lease(HandleRegistry& reg, jint h, int kind) noexcept : Lease(&reg, h, kind) {}
  ~Lease() {
    if (p_) reg_->release(h_);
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
  int retire() noexcept { return reg_->retire(h_); }

 private:
  HandleRegistry* reg_;
  jint h_;
  void* p_;
};

}  // namespace zelk
