#pragma once
// A hop to the shared pool of blocking workers: `co_await run_blocking(fn)` runs `fn` on
// a worker thread and resumes the caller on its own executor with the result. The job
// cannot be interrupted: a caller cancelled meanwhile resumes when the job is done and
// then stops at its next wait, so whatever `fn` uses must be owned by `fn`.
//
// Pass a named closure (`co_await run_blocking(std::move(job))`): GCC 12 destroys a
// closure that is a prvalue argument inside co_await twice.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrin::async {
namespace detail {

asio::thread_pool& blocking_pool();
void blocking_job_started();
void blocking_job_finished();

template <class R>
struct BlockingSignature {
  using type = void(R);
};
template <>
struct BlockingSignature<void> {
  using type = void();
};

}  // namespace detail

// Jobs handed to the pool and not yet handed back (the virtual clock waits for them).
[[nodiscard]] std::size_t blocking_jobs_in_flight();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [executor](auto handler, F job) {
    detail::blocking_job_started();
    asio::post(detail::blocking_pool(), [handler = std::move(handler), job = std::move(job), executor]() mutable {
      if constexpr (std::is_void_v<R>) {
        job();
        asio::post(executor, std::move(handler));
      } else {
        asio::post(executor, [handler = std::move(handler), result = job()]() mutable {
          std::move(handler)(std::move(result));
        });
      }
      // Counted down only after the hand-back is queued, so a waiting caller is never
      // seen as idle.
      detail::blocking_job_finished();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::BlockingSignature<R>::type>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace ovrin::async
