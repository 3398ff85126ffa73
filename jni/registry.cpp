#include "jni/registry.h"

#include <atomic>

namespace zelk {

HandleRegistry::Entry* HandleRegistry::find(jint h) noexcept {
  if (h <= 0) return nullptr;
  return table_.find(static_cast<std::uint32_t>(h));
}

jint HandleRegistry::add(void* p, int kind, Finalizer fin) noexcept {
  if (!p) return 0;
  std::lock_guard lock(mu_);
  std::uint32_t v = table_.issue(Entry{p, fin, 0, static_cast<std::uint8_t>(kind), false});
  if (v == 0) return 0;
  ++live_;
  return static_cast<jint>(v);
}

void* HandleRegistry::acquire(jint h, int kind) noexcept {
  std::lock_guard lock(mu_);
  Entry* e = find(h);
  if (!e || e->retired || e->kind != kind) return nullptr;
  ++e->leases;
  return e->ptr;
}

void HandleRegistry::release(jint h) noexcept {
  void* p = nullptr;
  Finalizer fin = nullptr;
  {
    std::lock_guard lock(mu_);
    Entry* e = find(h);
    if (!e || e->leases == 0) return;
    if (--e->leases != 0 || !e->retired) return;
    p = e->ptr;
    fin = e->fin;
    table_.retire(static_cast<std::uint32_t>(h));
  }
  if (fin) fin(p);
}

int HandleRegistry::retire(jint h) noexcept {
  std::lock_guard lock(mu_);
  Entry* e = find(h);
  if (!e || e->retired) return -1;
  e->retired = true;
  --live_;
  return e->leases > 0 ? static_cast<int>(e->leases) - 1 : 0;
}

int HandleRegistry::liveCount() noexcept {
  std::lock_guard lock(mu_);
  return live_;
}

HandleRegistry* processRegistry() noexcept {
  static std::atomic<HandleRegistry*> g_registry{nullptr};
  HandleRegistry* r = g_registry.load(std::memory_order_acquire);
  if (r) return r;
  auto* fresh = new (std::nothrow) HandleRegistry;
  if (fresh && !fresh->ok()) {
    delete fresh;
    return nullptr;
  }
  if (!fresh) return nullptr;
  if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread won; this one was never published
  return r;
}

}  // namespace zelk
