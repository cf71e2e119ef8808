/*
 * Tracks clipboard transfers for progress reports. track_transfer_progress gives each transfer a
 * registry entry under a fresh id and starts a tracker coroutine, which runs the transfer as its
 * own task and, one second in and then every 250 ms, samples a shared byte counter and reports a
 * smoothed rate. When the transfer ends, the tracker removes its entry and reports the final
 * state; cancel_transfer_progress removes the entry itself and cancels the tracker. A tracking
 * number in each entry lets a tracker act only on the entry it created, even after its id is
 * reused.
 */
#include "ovrin-transport/clipboard/progress.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <ovrin-log/log.hpp>

#include "ovrin-transport/select.hpp"
#include "ovrin-transport/wake.hpp"

namespace ovrin::transport {

namespace {

using log::kv;

inline const log::Target log_progress{"ovrin_transport::clipboard::progress"};

constexpr std::chrono::seconds first_tick{1};
constexpr std::chrono::milliseconds tick_period{250};
// Weight of the newest sample in the reported rate.
constexpr double rate_weight = 0.3;

// Where the transfer's task leaves its result for the tracker.
struct TransferOutcome {
  explicit TransferOutcome(const asio::any_io_executor& executor) : finished(executor) {}
  std::optional<TransferResult<void>> result;
  Wake finished;
};

// `transfer` lives in this frame: a coroutine lambda's captures live in the lambda.
asio::awaitable<void> run_transfer(std::shared_ptr<TransferOutcome> outcome, TrackedTransfer transfer,
                                   ProgressCounter counter) {
  try {
    outcome->result = co_await transfer(std::move(counter));
  } catch (const std::system_error& e) {
    // Cancellation propagates instead of becoming a result, so `finished` is never notified then.
    if (e.code() == asio::error::operation_aborted) throw;
    // Any other exception becomes an I/O error, so a transfer that ends by itself always leaves a
    // result.
    outcome->result = tl::unexpected(TransferError::io(IoError{e.code(), e.what()}));
  } catch (const std::exception& e) {
    outcome->result = tl::unexpected(TransferError::io(IoError{std::make_error_code(std::errc::io_error), e.what()}));
  }
  outcome->finished.notify();
}

// Cancels the transfer's task however the tracker ends: dropping the transfer aborts it
// towards the peer.
struct TransferTask {
  explicit TransferTask(TaskHandle task) : handle(std::move(task)) {}
  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;
  ~TransferTask() { handle.cancel(); }
  TaskHandle handle;
};

// A peer abort before any byte moved counts as cancelled; once bytes have moved it is a failure. A
// broken pipe is cancelled as well and logged only at debug level.
TransferState final_state(std::uint32_t id, const TransferResult<void>& result, std::uint64_t done) {
  if (result) return transfer_state::Done{};
  const TransferError& error = result.error();
  if (error.kind() == TransferError::Kind::PeerAborted && done == 0) return transfer_state::Cancelled{};
  if (error.kind() == TransferError::Kind::Io && error.io_error().is_broken_pipe()) {
    log_progress.debug("paste given up", kv("id", id), kv("error", error.text()));
    return transfer_state::Cancelled{};
  }
  return transfer_state::Failed{error.text()};
}

}  // namespace

struct ProgressTracker {
  // The entry this tracker was started for, unless it was removed or replaced.
  static ProgressEntry* own_entry(ProgressRegistry& registry, std::uint32_t id, std::uint64_t tracking) {
    const auto it = registry.entries_.find(id);
    // The tracking number differs when the id was reused by a newer transfer; a missing id means
    // the entry was cancelled.
    if (it == registry.entries_.end() || it->second.tracking != tracking) return nullptr;
    return &it->second;
  }

  static void finish(ProgressRegistry& registry, std::uint32_t id, std::uint64_t tracking,
                     const TransferResult<void>& result) {
    if (own_entry(registry, id, tracking) == nullptr) return;
    // The entry is taken out and erased before the reporter runs, so a reporter that looks at the
    // registry no longer finds it.
    const ProgressEntry entry = std::move(registry.entries_.at(id));
    registry.entries_.erase(id);
    const std::uint64_t done = entry.counter.value();
    TransferState state = final_state(id, result, done);
    // An entry never shown gets no final report unless it failed: a transfer done within its first
    // second stays silent, while a failure always surfaces.
    if (!entry.shown && !std::holds_alternative<transfer_state::Failed>(state)) return;
    registry.reporter_(id, TransferProgress{entry.total, entry.label, std::move(state), done, 0.0});
  }

  static asio::awaitable<void> run(ProgressRegistryRef registry, std::uint32_t id, std::uint64_t tracking,
                                   ProgressCounter counter, TrackedTransfer transfer) {
    auto outcome = std::make_shared<TransferOutcome>(registry->executor_);
    // However run ends, the TransferTask's destructor cancels the transfer's task.
    const TransferTask transfer_task{
        spawn_local(registry->executor_, run_transfer(outcome, std::move(transfer), counter))};
    Clock& clock = *registry->clock_;
    const Clock::TimePoint start = clock.now();
    Clock::TimePoint deadline = start + first_tick;
    Clock::TimePoint last_sample = start;
    std::uint64_t last_done = 0;
    double rate = 0.0;
    for (;;) {
      auto woken = co_await select(outcome->finished.wait(), clock.sleep_until(deadline));
      // A branch that ended with an exception passes it back, and it is rethrown here; branch 0 is
      // the transfer finishing.
      if (auto failure = std::visit([](auto& r) { return std::get<0>(r); }, woken)) std::rethrow_exception(failure);
      if (woken.index() == 0) break;

      // A fixed schedule: a late tick does not move the ones after it.
      deadline += tick_period;
      ProgressEntry* entry = own_entry(*registry, id, tracking);
      if (entry == nullptr) co_return;  // cancelled between two ticks
      const Clock::TimePoint now = clock.now();
      const std::uint64_t done = counter.value();
      const double elapsed = std::chrono::duration<double>(now - last_sample).count();
      // Without this guard a clock that has not advanced would divide by zero; the previous rate
      // is kept then.
      if (elapsed > 0) {
        const double sample = static_cast<double>(done - last_done) / elapsed;
        // The first report uses the raw sample: 3 MiB done in the first 1.0 s gives 3 MiB/s, and
        // later ticks blend in.
        rate = entry->shown ? rate_weight * sample + (1.0 - rate_weight) * rate : sample;
      }
      last_sample = now;
      last_done = done;
      // Once shown, the entry's end is always reported, by finish or by cancel_transfer_progress.
      entry->shown = true;
      registry->reporter_(id, TransferProgress{entry->total, entry->label, transfer_state::Running{}, done, rate});
    }
    // run_transfer sets the result before it notifies, so the optional is engaged here.
    finish(*registry, id, tracking, *outcome->result);
  }
};

ProgressRegistryRef new_progress_registry(const asio::any_io_executor& executor, std::shared_ptr<Clock> clock,
                                          ProgressReporter reporter) {
  return std::make_shared<ProgressRegistry>(executor, std::move(clock), std::move(reporter));
}

std::uint32_t track_transfer_progress(const ProgressRegistryRef& registry, std::string label,
                                      std::optional<std::uint64_t> total, TrackedTransfer transfer) {
  const std::uint32_t id = registry->next_id_;
  // Ids wrap from the largest value back to 1, skipping 0.
  registry->next_id_ = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
  // Tracking numbers tell apart entries that share an id after a wrap.
  const std::uint64_t tracking = registry->next_tracking_++;
  ProgressCounter counter;
  TaskHandle task =
      spawn_local(registry->executor_, ProgressTracker::run(registry, id, tracking, counter, std::move(transfer)));
  // A live entry with the same id is replaced; its tracker then finds no own entry and stops at
  // its next tick or at its end without reporting.
  registry->entries_.insert_or_assign(id, ProgressEntry{total, std::move(label), std::move(task), counter, false, tracking});
  return id;
}

void cancel_transfer_progress(const ProgressRegistryRef& registry, std::uint32_t id) {
  const auto it = registry->entries_.find(id);
  if (it == registry->entries_.end()) return;
  const ProgressEntry entry = std::move(it->second);
  registry->entries_.erase(it);
  // The entry is gone before the cancel, so the tracker reports nothing more; a cancelled report
  // comes from here only if progress was already shown.
  entry.task.cancel();
  if (!entry.shown) return;
  registry->reporter_(id, TransferProgress{entry.total, entry.label, transfer_state::Cancelled{},
                                           entry.counter.value(), 0.0});
}

}  // namespace ovrin::transport
