#include "jni/registry.h"

namespace zelk {
namespace {
constexpr int kIndexBits = 20;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr std::uint32_t kGenMask = 0x7FF;        // 11 bits: the handle stays positive
constexpr std::uint32_t kMaxSlots = kIndexMask;  // index 0 is never used

jint pack(std::uint32_t index, std::uint16_t gen) {
  return static_cast<jint>(((gen & kGenMask) << kIndexBits) | index);
}
}  // namespace

HandleRegistry::Entry* HandleRegistry::find(jint h) {
  std::uint32_t v = static_cast<std::uint32_t>(h);
  std::uint32_t index = v & kIndexMask;
  std::uint32_t gen = v >> kIndexBits;
  if (h <= 0 || index == 0 || index > slots_.size()) return nullptr;
  Entry& e = slots_[index - 1];
  if (!e.live || (e.gen & kGenMask) != gen) return nullptr;
  return &e;
}

jint HandleRegistry::add(void* p, int kind, Finalizer fin) {
  if (!p) return 0;
  std::lock_guard lock(mu_);
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.pop_front();
  } else {
    if (slots_.size() >= kMaxSlots) return 0;
    try {
      slots_.emplace_back();
    } catch (...) {
      return 0;
    }
    index = static_cast<std::uint32_t>(slots_.size());
  }
  Entry& e = slots_[index - 1];
  e.ptr = p;
  e.fin = fin;
  e.kind = static_cast<std::uint8_t>(kind);
  e.leases = 0;
  e.live = true;
  e.retired = false;
  ++live_;
  return pack(index, e.gen);
}

void* HandleRegistry::acquire(jint h, int kind) {
  std::lock_guard lock(mu_);
  Entry* e = find(h);
  if (!e || e->retired || e->kind != kind) return nullptr;
  ++e->leases;
  return e->ptr;
}

void HandleRegistry::release(jint h) {
  void* p = nullptr;
  Finalizer fin = nullptr;
  {
    std::lock_guard lock(mu_);
    Entry* e = find(h);
    if (!e || e->leases == 0) return;
    if (--e->leases != 0 || !e->retired) return;
    p = e->ptr;
    fin = e->fin;
    *e = Entry{nullptr, nullptr, 0,    static_cast<std::uint16_t>((e->gen + 1) & kGenMask),
               0,       false,   false};
    if (e->gen == 0) e->gen = 1;
    free_.push_back(static_cast<std::uint32_t>(static_cast<std::uint32_t>(h) & kIndexMask));
  }
  if (fin) fin(p);
}

int HandleRegistry::retire(jint h) {
  std::lock_guard lock(mu_);
  Entry* e = find(h);
  if (!e || e->retired) return -1;
  e->retired = true;
  --live_;
  return e->leases > 0 ? static_cast<int>(e->leases) - 1 : 0;
}

int HandleRegistry::liveCount() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace zelk
