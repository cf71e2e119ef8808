#pragma once
// Waiting on several sources at once.
//
//   auto r = co_await select(rx.recv(), recv_frame_body(reader), timer.async_wait(deferred));
//   switch (r.index()) {
//     case 0: { auto& [error, item] = std::get<0>(r); ... }
//     ...
//   }
//
// A branch is an `asio::awaitable<T>` (it completes as (std::exception_ptr, T), or as
// (std::exception_ptr) for `awaitable<void>`) or a deferred asio operation such as
// `timer.async_wait(asio::experimental::deferred)` (it completes with its own handler
// arguments). The branches are started one after another beginning at a random branch
// and going on in turn, so that none is favoured when several are ready together. The
// first branch to complete wins; the others are cancelled and waited for, and their
// results are dropped. An awaitable branch is decided in the same turn in which it
// finishes, so a value it has taken is never dropped; a cancelled branch must take
// nothing. The transport's receives, `UnboundedReceiver::recv`, timers and signal waits
// behave so. (An asio channel's `async_receive` does not: its item can be lost.)
//
// The result is a variant whose alternative i (std::tuple of branch i's completion
// arguments) holds the winner's result. Use it on a single-threaded executor.

#include <array>
#include <atomic>
#include <exception>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrin::transport {

// A branch index drawn uniformly from 0..n-1: where a select (or a caller polling its
// sources in turn) starts, so that no source is favoured.
inline std::size_t random_branch(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

namespace detail {

template <class Signature>
struct signature_tuple;
template <class R, class... Args>
struct signature_tuple<R(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};

// What a branch completes with: an awaitable's exception and value, or a deferred
// operation's handler arguments.
template <class Op>
struct branch_result {
  using type =
      typename signature_tuple<typename asio::experimental::detail::parallel_op_signature<Op>::type>::type;
};
template <class T, class E>
struct branch_result<asio::awaitable<T, E>> {
  using type = std::tuple<std::exception_ptr, T>;
};
template <class E>
struct branch_result<asio::awaitable<void, E>> {
  using type = std::tuple<std::exception_ptr>;
};

template <class Op>
using branch_result_t = typename branch_result<std::decay_t<Op>>::type;

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

template <class Handler, class Result, class... Branches>
struct SelectState : std::enable_shared_from_this<SelectState<Handler, Result, Branches...>> {
  static constexpr std::size_t N = sizeof...(Branches);

  SelectState(Handler h, asio::any_io_executor ex, Branches... b)
      : handler(std::move(h)), executor(std::move(ex)), branches(std::move(b)...) {}

  template <std::size_t I, class... Args>
  void complete(Args&&... args) {
    std::size_t none = N;
    if (winner.compare_exchange_strong(none, I)) {
      result.emplace(std::in_place_index<I>, std::forward<Args>(args)...);
      for (std::size_t j = 0; j < N; ++j) {
        if (j != I) signals[j].emit(asio::cancellation_type::all);
      }
    }
    finish_one();
  }

  template <std::size_t I>
  struct BranchHandler {
    std::shared_ptr<SelectState> state;

    using executor_type = asio::any_io_executor;
    [[nodiscard]] executor_type get_executor() const noexcept { return state->executor; }
    using cancellation_slot_type = asio::cancellation_slot;
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return state->signals[I].slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
      state->template complete<I>(std::forward<Args>(args)...);
    }
  };

  // Runs an awaitable branch and reports its end from inside the same turn.
  template <std::size_t I, class T, class E>
  static asio::awaitable<void, E> run_branch(std::shared_ptr<SelectState> self, asio::awaitable<T, E> branch) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await std::move(branch);
      } catch (...) {
        failure = std::current_exception();
      }
      self->template complete<I>(failure);
    } else {
      T value{};
      try {
        value = co_await std::move(branch);
      } catch (...) {
        failure = std::current_exception();
      }
      self->template complete<I>(failure, std::move(value));
    }
  }

  // Forwards the caller's cancellation to every branch.
  struct OuterCancel {
    SelectState* state;
    void operator()(asio::cancellation_type_t type) {
      for (auto& signal : state->signals) signal.emit(type);
    }
  };

  void finish_one() {
    if (outstanding.fetch_sub(1) != 1) return;
    asio::get_associated_cancellation_slot(handler).clear();
    // Handed over through the executor: the last branch may still be running.
    asio::post(executor, [h = std::move(handler), r = std::move(*result)]() mutable { std::move(h)(std::move(r)); });
  }

  template <std::size_t I>
  void launch_one() {
    if (winner.load() != N) {
      finish_one();
      return;
    }
    auto& branch = std::get<I>(branches);
    if constexpr (is_awaitable<std::decay_t<decltype(branch)>>::value) {
      asio::co_spawn(executor, run_branch<I>(this->shared_from_this(), std::move(branch)),
                     asio::bind_cancellation_slot(signals[I].slot(), asio::detached));
    } else {
      std::move(branch)(BranchHandler<I>{this->shared_from_this()});
    }
  }

  template <std::size_t... I>
  void launch(std::size_t first, std::index_sequence<I...>) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<OuterCancel>(OuterCancel{this});
    auto self = this->shared_from_this();  // every branch may end while launching
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (first + k) % N;
      ((i == I ? launch_one<I>() : void()), ...);
    }
  }

  Handler handler;
  asio::any_io_executor executor;
  std::tuple<Branches...> branches;
  std::array<asio::cancellation_signal, N> signals;
  std::atomic<std::size_t> winner{N};
  std::atomic<std::size_t> outstanding{N};
  std::optional<Result> result;
};

struct SelectInitiation {
  template <class Handler, class... Branches>
  void operator()(Handler&& handler, std::size_t first, asio::any_io_executor executor,
                  Branches&&... branches) const {
    using Result = std::variant<branch_result_t<Branches>...>;
    using State = SelectState<std::decay_t<Handler>, Result, std::decay_t<Branches>...>;
    auto state = std::make_shared<State>(std::forward<Handler>(handler), std::move(executor),
                                         std::forward<Branches>(branches)...);
    state->launch(first, std::index_sequence_for<Branches...>{});
  }
};

}  // namespace detail

template <class... Ops>
using SelectResult = std::variant<detail::branch_result_t<Ops>...>;

// Like `select`, with the first branch to start given (for tests and callers that keep
// their own rotation).
template <class... Ops>
asio::awaitable<SelectResult<Ops...>> select_from(std::size_t first, Ops... ops) {
  static_assert(sizeof...(Ops) > 0, "select needs at least one branch");
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SelectResult<Ops...>)>(
      detail::SelectInitiation{}, asio::use_awaitable, first % sizeof...(Ops), executor, std::move(ops)...);
}

template <class... Ops>
asio::awaitable<SelectResult<Ops...>> select(Ops... ops) {
  return select_from(random_branch(sizeof...(Ops)), std::move(ops)...);
}

}  // namespace ovrin::transport
