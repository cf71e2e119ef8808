// SIGTERM and SIGINT: the process's own handler for both, the session's wait on them, and
// the thread that ends the process when one arrives during the teardown.

#include "shutdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-log/log.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the handler and the session know of the signals, as the bits of one word: of a
// signal that arrives just as the teardown begins and the teardown's beginning, whichever
// comes second sees the other, so the signal cannot slip between the session's last look
// and the teardown.
constexpr unsigned kArrived = 1;      // a signal has arrived
constexpr unsigned kTaken = 2;        // the session ends on it
constexpr unsigned kTearingDown = 4;  // the session's loop has ended
std::atomic<unsigned> g_signals{0};
// The first signal's number, for the teardown that finds it arrived but not taken.
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used by the signal handler");

// The handler writes the signal's number to `g_wake` (read by the runtime) at the first
// signal, and to `g_ending` (read by the ending thread) at every later one and at any
// during the teardown.
int g_wake[2] = {-1, -1};
int g_ending[2] = {-1, -1};

[[noreturn]] void end_at_once(int signal_number) {
  // The ending thread and the teardown may both get here: one of them logs and exits.
  static std::mutex ending;
  ending.lock();
  log_server.error("signal during the teardown; ending at once",
                   kv("signal", signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  std::fflush(stderr);
  // The process's destructors are not run: the teardown still stuck on the main thread
  // may be using what they would destroy.
  ::_exit(1);
}

void on_signal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal_number);
  const unsigned before = g_signals.fetch_or(kArrived);
  const int to = (before & (kArrived | kTearingDown)) != 0 ? g_ending[1] : g_wake[1];
  const auto number = static_cast<unsigned char>(signal_number);
  (void)!::write(to, &number, 1);
  errno = saved_errno;
}

// A log line cannot be written from inside a signal handler, hence the thread.
void end_at_the_next_signal() {
  unsigned char number = 0;
  while (::read(g_ending[0], &number, 1) != 1) {
    if (errno != EINTR) return;
  }
  end_at_once(number);
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Once for the process: from here on both signals reach on_signal until the process exits.
std::error_code install_handler() {
  if (::pipe2(g_wake, O_CLOEXEC) != 0 || ::pipe2(g_ending, O_CLOEXEC) != 0) return last_os_error();
  try {
    std::thread(end_at_the_next_signal).detach();
  } catch (const std::system_error& error) {
    return error.code();
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    return last_os_error();
  }
  return {};
}

}  // namespace

struct ShutdownSignal::State {
  explicit State(const asio::any_io_executor& executor) : arrival(executor), wake(executor) {}
  // The handler's wake-up for the runtime (a copy of the pipe's reading end).
  asio::posix::stream_descriptor arrival;
  // Never expires: cancelled when the first signal arrives, it wakes the waits.
  asio::steady_timer wake;
};

tl::expected<ShutdownSignal, std::error_code> ShutdownSignal::create(const asio::any_io_executor& executor) {
  static const std::error_code installed = install_handler();
  if (installed) return tl::unexpected(installed);
  auto state = std::make_shared<State>(executor);
  const int arrival = ::fcntl(g_wake[0], F_DUPFD_CLOEXEC, 0);
  if (arrival < 0) return tl::unexpected(last_os_error());
  std::error_code ec;
  state->arrival.assign(arrival, ec);
  if (ec) {
    ::close(arrival);
    return tl::unexpected(ec);
  }
  state->wake.expires_at(asio::steady_timer::time_point::max());
  // The handler holds only a weak reference: the state lives as long as the signal's
  // owners keep it.
  std::weak_ptr<State> weak = state;
  state->arrival.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& error) {
    auto s = weak.lock();
    if (s && !error) s->wake.cancel();
  });
  return ShutdownSignal(std::move(state));
}

bool ShutdownSignal::pending() const { return (g_signals.load() & kArrived) != 0; }

void ShutdownSignal::take() const { g_signals.fetch_or(kTaken); }

void ShutdownSignal::begin_teardown() const {
  const unsigned before = g_signals.fetch_or(kTearingDown);
  if ((before & kArrived) != 0 && (before & kTaken) == 0) end_at_once(g_first_signal.load());
}

asio::awaitable<void> ShutdownSignal::wait() const {
  auto state = state_;
  while (!pending()) {
    co_await state->wake.async_wait(use_tuple);
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace ovrin::server
