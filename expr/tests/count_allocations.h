// Counts the heap allocations of a test program, for tests that show an
// evaluation allocates nothing. It replaces the global operator new, so a
// test program includes it from exactly one of its sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace exprtest {
inline std::atomic<long> g_allocations{0};
// Allocations made so far by the whole program.
inline long Allocations() { return g_allocations.load(); }
}  // namespace exprtest

// Every form of the global operator new and delete is replaced, so that
// each block is taken from and given back to the C heap the same way
// (a sanitizer checks the pairs). Kept out of line: inlined into a delete
// expression, the free() would look mismatched with the operator new the
// compiler knows.
namespace exprtest {
[[gnu::noinline]] inline void* Take(std::size_t n, std::size_t align) {
  g_allocations.fetch_add(1);
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
[[gnu::noinline]] inline void Give(void* p) noexcept { std::free(p); }
inline void* TakeOrThrow(std::size_t n, std::size_t align) {
  if (void* p = Take(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace exprtest

void* operator new(std::size_t n) { return exprtest::TakeOrThrow(n, 0); }
void* operator new[](std::size_t n) { return exprtest::TakeOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return exprtest::Take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return exprtest::Take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return exprtest::TakeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return exprtest::TakeOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return exprtest::Take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return exprtest::Take(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { exprtest::Give(p); }
void operator delete[](void* p) noexcept { exprtest::Give(p); }
void operator delete(void* p, std::size_t) noexcept { exprtest::Give(p); }
void operator delete[](void* p, std::size_t) noexcept { exprtest::Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { exprtest::Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { exprtest::Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { exprtest::Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { exprtest::Give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { exprtest::Give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { exprtest::Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { exprtest::Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { exprtest::Give(p); }
