// A generational table: fixed-capacity slots named by values that pack a
// slot index and the slot's generation, the one kind of table behind the
// Java handles, the watchdog's tokens and the POSIX timer ids.
//
// Reuse rule: a retired value is not issued again before at least 2^20 other
// values were issued, whatever the pattern of use. Freed slots wait in a
// first-in, first-out queue and the front one is taken only while more than
// kReuseDelay slots are free; otherwise a never-used slot is taken, and when
// none is left the table is full. Every slot thus sees at least kReuseDelay
// other issues between two of its own uses (the slots behind it in the queue
// when it was taken are all ahead of it when it comes back), and a value
// comes back only when its slot's generation wraps: after at least
// kReuseDelay * 2^GenBits other issues.
//
// Storage is allocated once, in the constructor, and holds kCapacity slots;
// nothing is allocated afterwards. Not thread-safe: the owner locks. No
// member throws.
#pragma once

#include <cstdint>
#include <new>

namespace plat {

inline constexpr std::uint64_t kMinIssuesBeforeReuse = std::uint64_t{1} << 20;

template <class T, unsigned IndexBits, unsigned GenBits, std::uint32_t ReuseDelay>
class GenTable {
 public:
  static_assert(IndexBits >= 2 && IndexBits <= 24 && IndexBits + GenBits <= 32);
  static constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << IndexBits) - 1;
  static constexpr std::uint32_t kGenMask =
      GenBits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << GenBits) - 1;
  // Index 0 is never used, so a value is never 0.
  static constexpr std::uint32_t kCapacity = kIndexMask;
  static constexpr std::uint32_t kReuseDelay = ReuseDelay;
  static_assert(ReuseDelay < kCapacity, "some slots must be usable");

  // Allocates the storage; ok() tells whether that succeeded. Never throws.
  GenTable() noexcept
      : slots_(new (std::nothrow) Slot[kCapacity]),
        queue_(new (std::nothrow) std::uint32_t[kCapacity]) {}
  ~GenTable() {
    delete[] slots_;
    delete[] queue_;
  }
  GenTable(const GenTable&) = delete;
  GenTable& operator=(const GenTable&) = delete;

  [[nodiscard]] bool ok() const noexcept { return slots_ && queue_; }

  // A new value naming item; 0 when the table is full or has no storage.
  [[nodiscard]] std::uint32_t issue(const T& item) noexcept {
    if (!ok()) return 0;
    std::uint32_t index;
    if (free_ > ReuseDelay) {
      index = queue_[head_];
      head_ = head_ + 1 == kCapacity ? 0 : head_ + 1;
      --free_;
    } else if (made_ < kCapacity) {
      index = ++made_;
    } else {
      return 0;
    }
    Slot& s = slots_[index - 1];
    s.item = item;
    s.live = true;
    ++live_;
    return (s.gen << IndexBits) | index;
  }

  // The item a live value names; null for 0, stale or forged values.
  [[nodiscard]] T* find(std::uint32_t value) noexcept {
    std::uint32_t index = value & kIndexMask;
    if (!ok() || index == 0 || index > made_) return nullptr;
    Slot& s = slots_[index - 1];
    if (!s.live || s.gen != ((value >> IndexBits) & kGenMask) || (value >> IndexBits) > kGenMask) {
      return nullptr;
    }
    return &s.item;
  }

  // Retires a live value: it names nothing from now on. False when the value
  // was not live.
  bool retire(std::uint32_t value) noexcept {
    if (!find(value)) return false;
    std::uint32_t index = value & kIndexMask;
    Slot& s = slots_[index - 1];
    s.item = T{};
    s.live = false;
    s.gen = (s.gen + 1) & kGenMask;
    std::uint32_t tail = head_ + free_;
    if (tail >= kCapacity) tail -= kCapacity;
    queue_[tail] = index;
    ++free_;
    --live_;
    return true;
  }

  [[nodiscard]] std::uint32_t liveCount() const noexcept { return live_; }

 private:
  struct Slot {
    T item{};
    std::uint32_t gen = 0;
    bool live = false;
  };
  Slot* slots_;
  std::uint32_t* queue_;    // ring of free slot indices, oldest at head_
  std::uint32_t head_ = 0;  // front of the ring
  std::uint32_t free_ = 0;  // indices in the ring
  std::uint32_t made_ = 0;  // slots 1..made_ have been used at least once
  std::uint32_t live_ = 0;
};

}  // namespace plat
