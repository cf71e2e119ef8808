#pragma once
// The tasks a session spawns beside itself, each with its own cancellation signal, so
// the network thread can end them all and let them unwind before its runtime goes away
// (destroying suspended coroutines inside the runtime's destructor is not safe: their
// channels' services are already shut down).

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace ovrin::net {

class TaskGroup {
 public:
  template <class T, class Handler>
  void spawn(const asio::any_io_executor& executor, asio::awaitable<T> task, Handler handler) {
    auto& signal = signals_.emplace_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  }

  // Asks every task to end; each then ends at its next wait.
  void cancel_all() {
    for (auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
  }

 private:
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
};

}  // namespace ovrin::net
