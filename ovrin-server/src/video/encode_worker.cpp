/*
 * Runs encoding on a dedicated thread started with the first job. start puts the job in a one-slot
 * mailbox guarded by a mutex and condition variable, the thread takes it, encodes and sends the
 * outcome over an unbounded channel. done, take_outcome and outcome_ready read that channel on the
 * session's thread, and busy_ and done_ track the job in flight. stop raises the stopping flag,
 * drops the channel and waits a bounded time for the thread.
 */
#include "video/encode_worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <ovrin-log/log.hpp>
#include <ovrin-trace/stamp.hpp>

#include "log_targets.hpp"
#include "session/messages.hpp"

namespace ovrin::server {

struct EncodeWorker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EncodeJob> job;
  bool stopping = false;
};

namespace {

// The rate is applied before began is stamped, so the time a CPU rebuild takes is not counted as
// encode time.
EncodeOutcome encode(EncodeJob job) {
  EncodeOutcome outcome{std::move(job)};
  auto& [encoder, lease, stream, force_keyframe, rate] = outcome.job;
  if (rate) encoder->set_rate(rate->bitrate, rate->frame_rate, rate->vbv_ms, Clock::now());
  outcome.began = Clock::now();
  outcome.encoded = encoder->encode(lease, stream, force_keyframe, &outcome.read_us);
  outcome.done = Clock::now();
  outcome.done_unix_ms = unix_time_ms();
  outcome.done_trace_ns = trace::monotonic_ns();
  return outcome;
}

}  // namespace

EncodeWorker::~EncodeWorker() { stop(); }

tl::expected<void, Failure> EncodeWorker::start(EncodeJob job) {
  // The thread, channel and shared state are created only once, and later jobs reuse them.
  if (!thread_.joinable()) {
    auto [sender, receiver] = transport::make_unbounded_channel<EncodeOutcome>();
    auto shared = std::make_shared<Shared>();
    try {
      thread_ = ovrin::thread::BoundedThread([shared, outcomes = std::move(sender)]() mutable {
        ::pthread_setname_np(::pthread_self(), "ovrin-encode");
        for (;;) {
          std::optional<EncodeJob> next;
          {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->job || shared->stopping; });
            // Stopping is checked before the slot is read, so a job still waiting there when stop
            // is called is never encoded.
            if (shared->stopping) break;
            next = std::exchange(shared->job, std::nullopt);
          }
          // A stream that has stopped no longer takes it: the frame goes here.
          (void)outcomes.send(encode(std::move(*next)));
        }
      });
    } catch (const std::system_error& error) {
      return tl::unexpected(Failure(error.what()).context("start the encoder thread"));
    }
    // shared_ and outcomes_ are set only after the thread has started, so a failed start leaves
    // the worker as it was.
    shared_ = std::move(shared);
    outcomes_.emplace(std::move(receiver));
  }
  {
    const std::lock_guard lock(shared_->mutex);
    // Overwrites any job the thread has not yet taken.
    shared_->job = std::move(job);
  }
  shared_->changed.notify_all();
  busy_ = true;
  return {};
}

bool EncodeWorker::done() {
  if (done_) return true;
  if (!busy_ || !outcomes_) return false;
  // The received outcome is cached in done_, so repeated calls do not read the channel again.
  done_ = outcomes_->try_recv();
  return done_.has_value();
}

std::optional<EncodeOutcome> EncodeWorker::take_outcome() {
  if (!done()) return std::nullopt;
  busy_ = false;
  return std::exchange(done_, std::nullopt);
}

asio::awaitable<void> EncodeWorker::outcome_ready() {
  // Returns at once when nothing is in flight or the outcome is already held, so that select
  // branch never blocks.
  if (!busy_ || done_ || !outcomes_) co_return;
  co_await outcomes_->ready();
}

void EncodeWorker::stop() {
  busy_ = false;
  done_.reset();
  // The receiver is dropped before joining, so an outcome the thread sends afterwards is
  // discarded.
  outcomes_.reset();
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (!thread_.join_until(Clock::now() + kEncoderStopLimit)) log_session.warn("encoder thread did not stop in time; no longer waiting for it");
  // The thread holds its own reference to the shared state, so releasing it here is fine even when
  // the thread is still running.
  shared_.reset();
}

}  // namespace ovrin::server
