#pragma once
// Replaces global operator new to count the bytes and blocks a benchmark allocates.
// Include it in exactly one source file of a benchmark program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace ovrin::bench {

inline std::atomic<std::size_t> allocated_bytes{0};
inline std::atomic<std::size_t> allocations{0};

[[nodiscard]] inline std::size_t allocated() { return allocated_bytes.load(std::memory_order_relaxed); }
[[nodiscard]] inline std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

inline void* counted_alloc(std::size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void counted_free(void* p) noexcept { std::free(p); }

}  // namespace ovrin::bench

void* operator new(std::size_t size) { return ovrin::bench::counted_alloc(size); }
void* operator new[](std::size_t size) { return ovrin::bench::counted_alloc(size); }
void operator delete(void* p) noexcept { ovrin::bench::counted_free(p); }
void operator delete[](void* p) noexcept { ovrin::bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { ovrin::bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { ovrin::bench::counted_free(p); }
