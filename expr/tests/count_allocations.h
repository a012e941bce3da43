// Counts the heap allocations of a test program, for tests that show an
// evaluation allocates nothing. It replaces the global operator new, so a
// test program includes it from exactly one of its sources.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace exprtest {
inline std::atomic<long> g_allocations{0};
// Allocations made so far by the whole program.
inline long Allocations() { return g_allocations.load(); }
}  // namespace exprtest

// Kept out of line: inlined into a delete expression, the free() would look
// mismatched with the operator new the compiler knows.
[[gnu::noinline]] void* operator new(std::size_t n) {
  exprtest::g_allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
