/*
 * Replaces the global operator new and delete so that the requested bytes are summed on a thread
 * between start_counting_allocations and stop_counting_allocations. The flags are thread_local, so
 * allocations on other threads never count.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocated = 0;
}  // namespace

namespace ovrin::transport::testing {

void start_counting_allocations() {
  t_allocated = 0;
  t_counting = true;
}

std::size_t stop_counting_allocations() {
  t_counting = false;
  return t_allocated;
}

}  // namespace ovrin::transport::testing

void* operator new(std::size_t n) {
  if (t_counting) t_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
