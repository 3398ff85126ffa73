/*
 * Gives out Java handles for native records. Slots are issued and freed by the generation table
 * under mu_, while acquire, release and retire work only on each slot's packed atomic word by
 * compare-and-swap. Entries sit in one zeroed block aligned to cache lines and are constructed
 * lazily up to the highest index issued, which made_ tracks. A record goes through add, then
 * leases by acquire and release, then retire. The last release after retirement clears the slot
 * and runs the finalizer outside the lock. processRegistry builds one registry on first use and
 * publishes it atomically.
 */
#include "jni/registry.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/fault.h"

namespace zelk {

HandleRegistry::HandleRegistry() noexcept
    : block_(std::calloc(1, sizeof(Entry) * Slots::kCapacity + kCacheLine)) {
  // On allocation failure entries_ stays null, so ok() is false and add gives 0.
  if (!block_) return;
  auto at = reinterpret_cast<std::uintptr_t>(block_);
  // The extra line of room lets the start round up to a 64-byte boundary, which calloc does not
  // promise. For example, an address ending 0x28 becomes (0x28 + 0x3F) & ~0x3F = 0x40.
  at = (at + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1};
  entries_ = reinterpret_cast<Entry*>(at);
}

HandleRegistry::~HandleRegistry() { std::free(block_); }

HandleRegistry::Entry* HandleRegistry::entry(jint h) noexcept {
  // Index 1 maps to entries_[0]. An index above made_ has not been constructed, and the acquire
  // load pairs with add's release store.
  if (h <= 0 || !entries_) return nullptr;
  std::uint32_t index = static_cast<std::uint32_t>(h) & Slots::kIndexMask;
  if (index == 0 || index > made_.load(std::memory_order_acquire)) return nullptr;
  return &entries_[index - 1];
}

jint HandleRegistry::add(void* p, int kind, Finalizer fin) noexcept {
  if (!p || !ok()) return 0;
  std::lock_guard lock(mu_);
  std::uint32_t v = table_.issue(0);
  if (v == 0) return 0;
  jint h = static_cast<jint>(v);
  // Slots are issued in order the first time round.
  for (std::uint32_t i = made_.load(std::memory_order_relaxed); i < (v & Slots::kIndexMask); ++i) {
    // made_ is published entry by entry with release, so entry() on another thread never returns
    // an unconstructed slot.
    new (&entries_[i]) Entry{};
    made_.store(i + 1, std::memory_order_release);
  }
  Entry* e = entry(h);
  e->ptr = p;
  e->fin = fin;
  live_.fetch_add(1, std::memory_order_relaxed);
  e->word.store(nameOf(h, kind), std::memory_order_release);
  return h;
}

void* HandleRegistry::acquire(jint h, int kind) noexcept {
  Entry* e = entry(h);
  if (!e) return nullptr;
  const std::uint64_t name = nameOf(h, kind);
  std::uint64_t w = e->word.load(std::memory_order_relaxed);
  for (;;) {
    // The handle and kind must match and the handle must not be retired;
    // a full lease count refuses like a dead handle.
    if ((w & ~kLeaseMask) != name || (w & kLeaseMask) == kLeaseMask) return nullptr;
    // Adds one lease in the low bits. On failure w is reloaded and the checks run again.
    if (e->word.compare_exchange_weak(w, w + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return e->ptr;
    }
  }
}

void HandleRegistry::release(jint h) noexcept {
  Entry* e = entry(h);
  if (!e) return;
  // Only the handle half is compared, so a lease can still be ended after retire set the retired
  // bit.
  const std::uint64_t handle = std::uint64_t{static_cast<std::uint32_t>(h)} << 32;
  std::uint64_t w = e->word.load(std::memory_order_relaxed);
  for (;;) {
    // A count already at zero has nothing to end, and the call is ignored.
    if ((w >> 32 << 32) != handle || (w & kLeaseMask) == 0) return;
    if (e->word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      break;
    }
  }
  // The last lease of a retired handle frees the slot and runs the
  // finalizer. Nobody else can lease or retire it any more.
  if ((w & kLeaseMask) != 1 || (w & kRetiredBit) == 0) return;
  void* p = e->ptr;
  Finalizer fin = e->fin;
  {
    std::lock_guard lock(mu_);
    // The word is zeroed under the lock before the index goes back to the table, so the slot is
    // empty before it can be issued again.
    e->ptr = nullptr;
    e->fin = nullptr;
    e->word.store(0, std::memory_order_relaxed);
    table_.retire(static_cast<std::uint32_t>(h));
  }
  // mu_ is no longer held here, so the finalizer can call into the registry without deadlocking.
  if (fin) fin(p);
}

int HandleRegistry::retire(jint h) noexcept {
  Entry* e = entry(h);
  if (!e) return -1;
  const std::uint64_t handle = std::uint64_t{static_cast<std::uint32_t>(h)} << 32;
  std::uint64_t w = e->word.load(std::memory_order_relaxed);
  for (;;) {
    // Fails when the slot holds another handle or is already retired, so of racing retires only
    // one gets past.
    if ((w >> 32 << 32) != handle || (w & kRetiredBit) != 0) return -1;
    if (e->word.compare_exchange_weak(w, w | kRetiredBit, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      break;
    }
  }
  live_.fetch_sub(1, std::memory_order_relaxed);
  std::uint64_t leases = w & kLeaseMask;
  // The caller's own lease is not counted. With 3 leases out, the result is 2.
  return leases > 0 ? static_cast<int>(leases) - 1 : 0;
}

int HandleRegistry::liveCount() noexcept { return live_.load(std::memory_order_relaxed); }

HandleRegistry* processRegistry() noexcept {
  static std::atomic<HandleRegistry*> g_registry{nullptr};
  HandleRegistry* r = g_registry.load(std::memory_order_acquire);
  if (r) return r;
  // The fault seam can make this allocation fail, giving null as a real failure would.
  auto* fresh = plat::fault::hit(plat::fault::Call::alloc, nullptr) ? nullptr
                                                                    : new (std::nothrow)
                                                                          HandleRegistry;
  if (fresh && !fresh->ok()) {
    delete fresh;
    return nullptr;
  }
  if (!fresh) return nullptr;
  // Racing first callers may each build a registry, but the compare-and-swap keeps only one. On
  // failure r holds the winner.
  if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread won; this one was never published
  return r;
}

}  // namespace zelk
