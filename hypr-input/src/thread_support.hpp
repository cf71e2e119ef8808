#pragma once
// Pieces the compositor threads of this library share: the once-only set-up report, file
// descriptor ownership and the conversion of the connection layer's errors.

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "hypr-input/error.hpp"
#include "hypr-wl/error.hpp"
#include "hypr-wl/worker.hpp"

struct wl_display;

namespace hypr::input::detail {

// The set-up channel: the first report reaches the spawner, later ones are dropped.
class SetupReport {
 public:
  explicit SetupReport(std::promise<Result<void>> promise) : promise_(std::move(promise)) {}
  void report(Result<void> outcome) {
    if (reported_) return;
    reported_ = true;
    promise_.set_value(std::move(outcome));
  }

 private:
  std::promise<Result<void>> promise_;
  bool reported_ = false;
};

// Starts a compositor thread through `start(SetupReport) -> hypr::wl::WorkerHandle<Cmd>` and
// waits for its set-up report. A thread whose set-up failed is stopped and its error
// returned; `gone` stands for a thread that ended without a word.
template <class Start, class Handle = std::invoke_result_t<Start&, SetupReport>>
[[nodiscard]] Result<Handle> start_reported_thread(Start start, Error gone) {
  std::promise<Result<void>> promise;
  auto ready = promise.get_future();
  Handle thread;
  try {
    thread = start(SetupReport(std::move(promise)));
  } catch (const std::system_error& e) {
    return tl::unexpected(Error{ErrorKind::Io, e.code().message()});
  }
  Result<void> outcome = tl::unexpected(std::move(gone));
  try {
    outcome = ready.get();
  } catch (const std::future_error&) {
    // The thread ended without a word.
  }
  if (!outcome) {
    (void)thread.stop_by(hypr::wl::stop_deadline());
    return tl::unexpected(outcome.error());
  }
  return thread;
}

// The connection layer's error, shown with its own text.
[[nodiscard]] inline Error wayland_error(const hypr::wl::Error& error) { return {ErrorKind::Wayland, error.text()}; }

inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Flushes, waiting for the socket to take everything when the compositor is slow to read
// (at most `timeout_ms` in all). libwayland's outgoing buffer is small and a request that
// finds it full while the socket is full kills the connection, so a thread that sends many
// requests must not go on while some are still pending. False when they still are.
bool flush_fully(wl_display* display, int timeout_ms);

// Flushes and waits, at most `timeout_ms`, until the compositor has answered a sync, so it
// has read every request sent before. A compositor drops what it has not read yet when the
// client hangs up, so a thread that just released keys must not disconnect before this.
void settle(wl_display* display, int timeout_ms);

}  // namespace hypr::input::detail
