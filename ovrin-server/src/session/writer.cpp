// The writer task and the wait until it has written its queue out.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>
#include <ovrin-trace/stamp.hpp>

#include "log_targets.hpp"
#include "session/writer_task.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto deferred = asio::experimental::deferred;

void stamp_written(const proto::ServerMsg& message) {
  if (const auto* video = std::get_if<proto::ServerMsg::VideoFrame>(&message)) {
    trace::stamp(trace::Stage::Written, video->frame_id);
  }
}

asio::awaitable<void> run_writer(transport::WriteHalf half, std::shared_ptr<WriterShared> writer) {
  for (;;) {
    auto entry = writer->queue.pop_front();
    if (!entry) {
      auto [ec, woken] = co_await writer->wake.async_receive(use_tuple);
      if (ec) co_return;
      (void)woken;
      continue;
    }
    writer->busy = true;
    const TimePoint start = Clock::now();
    std::vector<std::span<const std::uint8_t>> chunks;
    chunks.reserve(entry->payload.size());
    for (const auto& buffer : entry->payload) chunks.emplace_back(buffer);
    // The socket takes the bytes as the write starts (the wait is for its completion).
    stamp_written(entry->message);
    auto written = co_await transport::send_frame(half, entry->message, chunks);
    const Duration elapsed = Clock::now() - start;
    log_writer.debug("output write completed", kv("write_ms", to_ms(elapsed)));
    WriteReport report = written ? WriteReport(elapsed) : WriteReport(tl::unexpected(written.error()));
    // Idle before the report goes out: a drain that takes it looks at once whether the
    // queue is written out, and would otherwise find this write still running and wait
    // for a report that never comes.
    writer->busy = false;
    auto [ec] = co_await writer->reports.async_send(std::error_code{}, std::move(report), use_tuple);
    if (!written || ec) co_return;
  }
}

}  // namespace

void start_writer(const std::shared_ptr<WriterShared>& writer, transport::WriteHalf half) {
  asio::co_spawn(writer->wake.get_executor(), run_writer(std::move(half), writer),
                 asio::bind_cancellation_slot(writer->abort.slot(), asio::detached));
}

void stop_writer(WriterShared& writer) { writer.abort.emit(asio::cancellation_type::all); }

namespace {

// True once the queue is written out and the writer idle; false when a write failed or
// the writer has ended.
asio::awaitable<bool> drain_writer(std::shared_ptr<WriterShared> writer) {
  for (;;) {
    if (writer->queue.empty() && !writer->busy) co_return true;
    auto [ec, report] = co_await writer->reports.async_receive(use_tuple);
    if (ec || !report) co_return false;
  }
}

}  // namespace

asio::awaitable<std::optional<bool>> drain_writer_within(std::shared_ptr<WriterShared> writer, Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await transport::select(drain_writer(std::move(writer)), timer.async_wait(deferred));
  if (result.index() == 1) co_return std::nullopt;
  auto& [error, drained] = std::get<0>(result);
  if (error) std::rethrow_exception(error);
  co_return drained;
}

}  // namespace ovrin::server
