// A counting allocator for the benchmark (scripts/bench.sh), loaded with
// LD_PRELOAD into a JVM that runs the zelk libraries. It replaces malloc,
// calloc, realloc, the aligned allocators, free and every form of operator
// new and delete, hands each call to the C library's own allocator, and
// counts the calls made from code inside libzelkCli or libzelkSvr (the
// caller's address, looked up with dladdr), so the JVM's own allocations do
// not blur the figures. Code the libraries inline from the C++ library (a
// std::set node, a std::function) lands in their own text and is counted.
//
// Java reads the counters through one JNI method, registered when the Java
// class System.load()s this same file:
//   long[] zelkbench.AllocCount.snapshot()
//     = {client allocations, client frees, server allocations, server frees}
// Counting costs a dladdr per call: for counting runs only, never timings.
#include <dlfcn.h>
#include <jni.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

enum Lib { kCli, kSvr, kOther };
constexpr int kCounted = 2;

std::atomic<long> allocs[kCounted];
std::atomic<long> frees[kCounted];

// dladdr takes the loader's lock and never allocates, but stay safe if some
// libc ever does: a call made while this thread is already classifying one
// counts as "other".
__attribute__((tls_model("initial-exec"))) thread_local bool busy = false;

Lib libOf(void* caller) {
  if (busy) return kOther;
  busy = true;
  Dl_info info;
  Lib lib = kOther;
  if (dladdr(caller, &info) != 0 && info.dli_fname != nullptr) {
    if (std::strstr(info.dli_fname, "libzelkCli") != nullptr) lib = kCli;
    if (std::strstr(info.dli_fname, "libzelkSvr") != nullptr) lib = kSvr;
  }
  busy = false;
  return lib;
}

inline void countAlloc(void* caller) {
  Lib l = libOf(caller);
  if (l != kOther) allocs[l].fetch_add(1, std::memory_order_relaxed);
}

inline void countFree(void* caller, void* p) {
  if (p == nullptr) return;
  Lib l = libOf(caller);
  if (l != kOther) frees[l].fetch_add(1, std::memory_order_relaxed);
}

void* newOrThrow(size_t n, void* caller) {
  countAlloc(caller);
  void* p = __libc_malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* alignedNew(size_t n, std::align_val_t a, void* caller) {
  countAlloc(caller);
  void* p = __libc_memalign(static_cast<size_t>(a), n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) noexcept {
  countAlloc(CALLER);
  return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t s) noexcept {
  countAlloc(CALLER);
  return __libc_calloc(n, s);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) noexcept {
  countAlloc(CALLER);
  return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void free(void* p) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t a, size_t n) noexcept {
  countAlloc(CALLER);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t a, size_t n) noexcept {
  countAlloc(CALLER);
  return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) void* memalign(size_t a, size_t n) noexcept {
  countAlloc(CALLER);
  return __libc_memalign(a, n);
}

__attribute__((visibility("default"))) JNIEXPORT jlongArray JNICALL
Java_zelkbench_AllocCount_snapshot(JNIEnv* env, jclass) {
  jlong v[4] = {allocs[kCli].load(), frees[kCli].load(), allocs[kSvr].load(), frees[kSvr].load()};
  jlongArray a = env->NewLongArray(4);
  if (a != nullptr) env->SetLongArrayRegion(a, 0, 4, v);
  return a;
}

}  // extern "C"

#define VIS __attribute__((visibility("default")))

VIS void* operator new(size_t n) { return newOrThrow(n, CALLER); }
VIS void* operator new[](size_t n) { return newOrThrow(n, CALLER); }
VIS void* operator new(size_t n, const std::nothrow_t&) noexcept {
  countAlloc(CALLER);
  return __libc_malloc(n == 0 ? 1 : n);
}
VIS void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  countAlloc(CALLER);
  return __libc_malloc(n == 0 ? 1 : n);
}
VIS void* operator new(size_t n, std::align_val_t a) { return alignedNew(n, a, CALLER); }
VIS void* operator new[](size_t n, std::align_val_t a) { return alignedNew(n, a, CALLER); }
VIS void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  countAlloc(CALLER);
  return __libc_memalign(static_cast<size_t>(a), n == 0 ? 1 : n);
}
VIS void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  countAlloc(CALLER);
  return __libc_memalign(static_cast<size_t>(a), n == 0 ? 1 : n);
}

VIS void operator delete(void* p) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete(void* p, size_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p, size_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete(void* p, const std::nothrow_t&) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p, const std::nothrow_t&) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete(void* p, std::align_val_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p, std::align_val_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete(void* p, size_t, std::align_val_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
VIS void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  countFree(CALLER, p);
  __libc_free(p);
}
