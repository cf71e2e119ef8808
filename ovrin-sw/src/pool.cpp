/*
 * Runs index ranges on a TBB task arena that is capped at a thread count, or on the calling thread
 * alone when that count is one. run_side_by_side and the process-wide shared_pool build on
 * for_each.
 */
#include "ovrin-sw/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace ovrin::sw {

struct WorkerPool::Impl {
  explicit Impl(int threads) : arena(threads) {}
  tbb::task_arena arena;
};

WorkerPool::WorkerPool(int threads)
    : impl_(std::make_unique<Impl>(threads > 0 ? threads : tbb::info::default_concurrency())) {}

WorkerPool::~WorkerPool() = default;

int WorkerPool::threads() const { return impl_->arena.max_concurrency(); }

void WorkerPool::for_each(std::size_t count,
                          const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  // With one thread, body gets the whole range in a single call on the caller's thread, and the
  // arena is not entered.
  if (threads() == 1) {
    body(0, count);
    return;
  }
  // parallel_for splits [0, count) into sub-ranges that may run at once, and returns only when all
  // of them are done. body must therefore tolerate concurrent calls on disjoint ranges.
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void run_side_by_side(WorkerPool& pool, const std::function<void()>& first, const std::function<void()>& second) {
  pool.for_each(2, [&](std::size_t begin, std::size_t end) {
    // Index 0 runs first and index 1 runs second. On a one-thread pool both run in one call with
    // begin 0 and end 2, one after the other.
    for (std::size_t i = begin; i < end; ++i) (i == 0 ? first : second)();
  });
}

WorkerPool& shared_pool() {
  // This is a function-local static, so it is built on the first call in a thread-safe way and
  // then shared by every caller.
  static WorkerPool pool;
  return pool;
}

}  // namespace ovrin::sw
