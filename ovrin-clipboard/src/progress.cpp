#include "ovrin-clipboard/progress.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-transport/select.hpp>

namespace ovrin::clipboard {

namespace {

using log::kv;

inline const log::Target log_progress{"ovrin_transport::clipboard::progress"};

constexpr std::chrono::seconds first_tick{1};
constexpr std::chrono::milliseconds tick_period{250};
// Samples due this close together are taken in one wake-up of the ticker.
constexpr std::chrono::milliseconds tick_batch{5};
// Weight of the newest sample in the reported rate.
constexpr double rate_weight = 0.3;

// The transfer's result; exceptions other than cancellation become I/O failures.
asio::awaitable<TransferResult<void>> run_transfer(const TrackedTransfer& transfer, ProgressCounter counter) {
  try {
    co_return co_await transfer(std::move(counter));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return tl::unexpected(TransferError::io(IoError{e.code(), e.what()}));
  } catch (const std::exception& e) {
    co_return tl::unexpected(TransferError::io(IoError{std::make_error_code(std::errc::io_error), e.what()}));
  }
}

TransferState final_state(std::uint32_t id, const TransferResult<void>& result, std::uint64_t done) {
  if (result) return transfer_state::Done{};
  const TransferError& error = result.error();
  if (error.kind() == TransferError::Kind::PeerAborted && done == 0) return transfer_state::Cancelled{};
  if (error.kind() == TransferError::Kind::Io && error.io_error().is_broken_pipe()) {
    log_progress.debug("paste given up", kv("id", id), kv("error", error.text()));
    return transfer_state::Cancelled{};
  }
  return transfer_state::Failed{error};
}

}  // namespace

struct ProgressTracker {
  // The entry a tracker was started for, unless it was removed or replaced.
  static ProgressEntry* own_entry(ProgressRegistry& registry, std::uint32_t id, std::uint64_t tracking) {
    const auto it = registry.entries_.find(id);
    if (it == registry.entries_.end() || it->second.tracking != tracking) return nullptr;
    return &it->second;
  }

  static void finish(ProgressRegistry& registry, std::uint32_t id, std::uint64_t tracking,
                     const TransferResult<void>& result) {
    if (own_entry(registry, id, tracking) == nullptr) return;
    const ProgressEntry entry = std::move(registry.entries_.at(id));
    registry.entries_.erase(id);
    const std::uint64_t done = entry.counter.value();
    TransferState state = final_state(id, result, done);
    if (!entry.shown && !std::holds_alternative<transfer_state::Failed>(state)) return;
    registry.reporter_(id, TransferProgress{entry.total, entry.label, std::move(state), done, 0.0});
  }

  // The tracker task: drives the transfer (a cancel drops it, which aborts it towards
  // the peer) and reports its end.
  static asio::awaitable<void> run(ProgressRegistryRef registry, std::uint32_t id, std::uint64_t tracking,
                                   TrackedTransfer transfer, ProgressCounter counter) {
    const TransferResult<void> result = co_await run_transfer(transfer, std::move(counter));
    finish(*registry, id, tracking, result);
  }

  // Takes one sample of the entry behind `tick` and schedules its next one.
  static void sample(ProgressRegistry& registry, const ProgressRegistry::Tick& tick) {
    ProgressEntry* entry = own_entry(registry, tick.id, tick.tracking);
    if (entry == nullptr) return;  // finished or cancelled since
    // A fixed schedule: a late sample does not move the ones after it.
    entry->deadline += tick_period;
    registry.ticks_.push({entry->deadline, tick.id, tick.tracking});
    const async::Clock::TimePoint now = registry.clock_->now();
    const std::uint64_t done = entry->counter.value();
    const double elapsed = std::chrono::duration<double>(now - entry->last_sample).count();
    if (elapsed > 0) {
      const double sampled = static_cast<double>(done - entry->last_done) / elapsed;
      entry->rate = entry->shown ? rate_weight * sampled + (1.0 - rate_weight) * entry->rate : sampled;
    }
    entry->last_sample = now;
    entry->last_done = done;
    entry->shown = true;
    // The report is a copy: the reporter may track or cancel transfers.
    registry.reporter_(tick.id, TransferProgress{entry->total, entry->label, transfer_state::Running{}, done,
                                                 entry->rate});
  }

  // Takes every sample that is due; the time of the next one.
  static std::optional<async::Clock::TimePoint> sample_due(ProgressRegistry& registry) {
    const async::Clock::TimePoint due = registry.clock_->now() + tick_batch;
    while (!registry.ticks_.empty() && registry.ticks_.top().deadline <= due) {
      const ProgressRegistry::Tick tick = registry.ticks_.top();
      registry.ticks_.pop();
      sample(registry, tick);
    }
    if (registry.ticks_.empty()) return std::nullopt;
    return registry.ticks_.top().deadline;
  }

  // At most one per registry, running while samples are scheduled. It holds no
  // reference to the registry while waiting, so it ends once the registry is gone.
  static asio::awaitable<void> run_ticker(std::weak_ptr<ProgressRegistry> weak, async::Wake wake,
                                          std::shared_ptr<async::Clock> clock) {
    for (;;) {
      std::optional<async::Clock::TimePoint> next;
      {
        const auto registry = weak.lock();
        if (!registry) co_return;
        next = sample_due(*registry);
        if (!next) {
          registry->ticker_started_ = false;  // the next tracked transfer starts another
          co_return;
        }
      }
      auto woken = co_await transport::select(wake.wait(), clock->sleep_until(*next));
      if (auto failure = std::visit([](auto& r) { return std::get<0>(r); }, woken)) std::rethrow_exception(failure);
    }
  }
};

ProgressRegistryRef new_progress_registry(const asio::any_io_executor& executor, std::shared_ptr<async::Clock> clock,
                                          ProgressReporter reporter) {
  return std::make_shared<ProgressRegistry>(executor, std::move(clock), std::move(reporter));
}

std::uint32_t track_transfer_progress(const ProgressRegistryRef& registry, std::string label,
                                      std::optional<std::uint64_t> total, TrackedTransfer transfer) {
  const std::uint32_t id = registry->next_id_;
  registry->next_id_ = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
  const std::uint64_t tracking = registry->next_tracking_++;
  ProgressCounter counter;
  async::TaskHandle task =
      async::spawn_local(registry->executor_, ProgressTracker::run(registry, id, tracking, std::move(transfer), counter));
  const async::Clock::TimePoint start = registry->clock_->now();
  ProgressEntry entry{total, std::move(label), std::move(task), counter, false, tracking, start + first_tick, start,
                      0, 0.0};
  // An entry still stored under the id (only after the ids went round) is discarded,
  // and its transfer with it.
  if (const auto old = registry->entries_.find(id); old != registry->entries_.end()) old->second.task.cancel();
  registry->entries_.insert_or_assign(id, std::move(entry));
  registry->ticks_.push({start + first_tick, id, tracking});
  if (!registry->ticker_started_) {
    registry->ticker_started_ = true;
    async::spawn_local(registry->executor_,
                ProgressTracker::run_ticker(registry, registry->ticker_wake_, registry->clock_));
  } else {
    registry->ticker_wake_.notify();
  }
  return id;
}

void cancel_transfer_progress(const ProgressRegistryRef& registry, std::uint32_t id) {
  const auto it = registry->entries_.find(id);
  if (it == registry->entries_.end()) return;
  const ProgressEntry entry = std::move(it->second);
  registry->entries_.erase(it);
  entry.task.cancel();
  if (!entry.shown) return;
  registry->reporter_(id, TransferProgress{entry.total, entry.label, transfer_state::Cancelled{},
                                           entry.counter.value(), 0.0});
}

}  // namespace ovrin::clipboard
