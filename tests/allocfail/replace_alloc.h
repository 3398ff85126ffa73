// Replaced allocation functions for the suites that fail a library's own
// allocations (Linux only: a test program's allocation functions replace
// those the shared libraries call). Include in exactly one source of a test
// program, which defines zt::allocationFails.
//
// The C++ allocation functions serve a library that uses the shared C++
// runtime (the sanitizer builds). With ZELK_LIBS_STATIC_RUNTIME the libraries
// carry a C++ runtime of their own, whose operator new ends in malloc, and
// make records with calloc: the C allocation functions are replaced too,
// forwarding to glibc's own under the names it keeps for programs that
// replace malloc.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <new>

namespace zt {
// Whether an allocation of n bytes asked for from the return address ret
// fails. Defined by the test program; called from any thread.
bool allocationFails(std::size_t n, const void* ret);

inline void* allocateUnlessFailed(std::size_t n, const void* ret) noexcept {
  return allocationFails(n, ret) ? nullptr : std::malloc(n ? n : 1);
}
}  // namespace zt

void* operator new(std::size_t n) {
  void* p = zt::allocateUnlessFailed(n, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = zt::allocateUnlessFailed(n, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return zt::allocateUnlessFailed(n, __builtin_return_address(0));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return zt::allocateUnlessFailed(n, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if ZELK_LIBS_STATIC_RUNTIME
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  return zt::allocationFails(n, __builtin_return_address(0)) ? nullptr : __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  return zt::allocationFails(n * size, __builtin_return_address(0)) ? nullptr
                                                                    : __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  return n && zt::allocationFails(n, __builtin_return_address(0)) ? nullptr : __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
  return zt::allocationFails(n, __builtin_return_address(0)) ? nullptr : __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (zt::allocationFails(n, __builtin_return_address(0))) return ENOMEM;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  return zt::allocationFails(n, __builtin_return_address(0)) ? nullptr : __libc_memalign(align, n);
}
void free(void* p) { __libc_free(p); }
}
#endif
