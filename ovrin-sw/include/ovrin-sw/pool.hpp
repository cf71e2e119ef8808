#pragma once
// The data-parallel worker pool of the CPU colour drivers (oneTBB underneath).
//
// A pool is a TBB arena with a fixed number of threads; the drivers run their row items
// inside it, so tests and benchmarks can pin the thread count (1 thread runs the items in
// order on the calling thread's arena). Items of one call may run on any of the pool's
// threads; every driver writes each output byte from exactly one item, so results do not
// depend on scheduling. Safe to use from several threads at once.

#include <cstddef>
#include <functional>
#include <memory>

namespace ovrin::sw {

class WorkerPool {
 public:
  // `threads` 0 means one per hardware thread.
  explicit WorkerPool(int threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] int threads() const;

  // Runs `body(begin, end)` over sub-ranges covering [0, count) and returns when all are done.
  void for_each(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs two independent jobs side by side on `pool` and returns when both are done.
void run_side_by_side(WorkerPool& pool, const std::function<void()>& first, const std::function<void()>& second);

// The process-wide pool with one thread per hardware thread.
[[nodiscard]] WorkerPool& shared_pool();

}  // namespace ovrin::sw
