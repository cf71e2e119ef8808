#pragma once
// Progress of the transfers this side asks the peer for. Each tracked transfer runs in a
// tracker task; the registry samples the transfer's byte counter on a fixed schedule
// (first one second after the start, then every 250 ms, a late sample not moving the
// later ones) and hands reports to its reporter: the client's transfers panel, the
// server's paste notifications. One timer serves every tracked transfer, and samples due
// within a few milliseconds of each other are taken together, so idle transfers cost
// next to nothing.
//
// A transfer that ends within its first second is never shown: it reports nothing
// unless it failed. Cancelling a tracked transfer aborts its tracker, which drops the
// transfer and so aborts it towards the peer; a shown transfer then reports `Cancelled`.
//
// Everything runs on the session's one thread: the registry, the counters and the tasks
// are shared without locks. The reporter runs synchronously inside a tick, a finish or
// a cancel, with no registry state borrowed, so it may call back into the registry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <ovrin-async/clock.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-async/wake.hpp>

#include "ovrin-clipboard/progress_counter.hpp"
#include "ovrin-clipboard/progress_report.hpp"
#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

// Receives every report with its progress id.
using ProgressReporter = std::function<void(std::uint32_t id, const TransferProgress& report)>;

// A tracked transfer, made from the byte counter it must add every moved chunk to. The
// function is kept until the transfer ends, so a coroutine lambda may use its captures.
using TrackedTransfer = std::function<asio::awaitable<TransferResult<void>>(ProgressCounter counter)>;

struct ProgressEntry {
  std::optional<std::uint64_t> total;
  std::string label;
  async::TaskHandle task;  // drives the transfer
  ProgressCounter counter;
  bool shown = false;
  std::uint64_t tracking = 0;  // tells this entry from a later one under a reused id
  // The sampling schedule and state.
  async::Clock::TimePoint deadline;
  async::Clock::TimePoint last_sample;
  std::uint64_t last_done = 0;
  double rate = 0.0;
};

class ProgressRegistry {
 public:
  // `first_id` is the id of the first tracked transfer (1 in a session).
  ProgressRegistry(asio::any_io_executor executor, std::shared_ptr<async::Clock> clock, ProgressReporter reporter,
                   std::uint32_t first_id = 1)
      : executor_(std::move(executor)),
        clock_(std::move(clock)),
        reporter_(std::move(reporter)),
        ticker_wake_(executor_),
        next_id_(first_id) {}
  ProgressRegistry(const ProgressRegistry&) = delete;
  ProgressRegistry& operator=(const ProgressRegistry&) = delete;
  // Lets the ticker see that the registry is gone.
  ~ProgressRegistry() { ticker_wake_.notify(); }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  friend std::uint32_t track_transfer_progress(const std::shared_ptr<ProgressRegistry>&, std::string,
                                               std::optional<std::uint64_t>, TrackedTransfer);
  friend void cancel_transfer_progress(const std::shared_ptr<ProgressRegistry>&, std::uint32_t);
  friend struct ProgressTracker;

  // One due sample of one entry.
  struct Tick {
    async::Clock::TimePoint deadline;
    std::uint32_t id;
    std::uint64_t tracking;
    bool operator>(const Tick& other) const { return deadline > other.deadline; }
  };

  asio::any_io_executor executor_;
  std::shared_ptr<async::Clock> clock_;
  ProgressReporter reporter_;
  std::unordered_map<std::uint32_t, ProgressEntry> entries_;
  // Every entry's next sample, earliest first; entries that are gone are skipped.
  std::priority_queue<Tick, std::vector<Tick>, std::greater<>> ticks_;
  async::Wake ticker_wake_;
  bool ticker_started_ = false;
  std::uint32_t next_id_;
  std::uint64_t next_tracking_ = 1;
};

using ProgressRegistryRef = std::shared_ptr<ProgressRegistry>;

// A registry without entries whose trackers run on `executor` and time on `clock`.
[[nodiscard]] ProgressRegistryRef new_progress_registry(const asio::any_io_executor& executor,
                                                        std::shared_ptr<async::Clock> clock, ProgressReporter reporter);

// Starts `transfer` under a new tracker labelled `label` with `total` expected bytes and
// returns its progress id (1, 2, ... 4294967295, then 1 again). The tracker first runs
// when the caller next waits.
std::uint32_t track_transfer_progress(const ProgressRegistryRef& registry, std::string label,
                                      std::optional<std::uint64_t> total, TrackedTransfer transfer);

// Aborts the tracked transfer `id`; `Cancelled` is reported when it was shown. Nothing
// happens for an id that is not tracked (finished, cancelled, never issued).
void cancel_transfer_progress(const ProgressRegistryRef& registry, std::uint32_t id);

}  // namespace ovrin::clipboard
