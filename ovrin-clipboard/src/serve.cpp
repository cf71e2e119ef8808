/*
 * Serves the bytes of one offered item to the peer as Data messages, with one local task per
 * request id. start_serving spawns run_serve_loop and registers a ServingTransfer under the id,
 * tagged with a fresh generation and holding the same window and wake the loop uses.
 * serve_transfer reads chunks, pauses while MAX_CHUNKS_IN_FLIGHT are unacknowledged and sends each
 * chunk with its offset. run_serve_loop then drops its registration and, on failure, logs and
 * sends Abort.
 */
#include "ovrin-clipboard/serve.hpp"

#include <chrono>

#include "log_targets.hpp"

namespace ovrin::clipboard {
namespace {

using proto::ClipboardMsg;

struct ServeLoop {
  EngineRef engine;
  std::uint32_t id;
  std::uint64_t generation;
  async::BoundedSender<OutgoingItem> out;
  std::shared_ptr<InFlightWindow> window;
  async::Wake wake;
  ChunkSource source;
};

constexpr auto STALL_LIMIT = std::chrono::seconds(STALL_TIMEOUT_SECS);

asio::awaitable<TransferResult<void>> serve_transfer(ServeLoop& loop) {
  async::Clock& clock = *loop.engine->clock;
  for (;;) {
    if (loop.window->in_flight() >= MAX_CHUNKS_IN_FLIGHT) {
      // A wake-up promises only a look at the window.
      auto woken = loop.wake.wait();
      // Neither a wake-up nor a chunk may take longer than STALL_LIMIT; an empty result from
      // with_timeout means the time ran out.
      if (!co_await async::with_timeout(clock, STALL_LIMIT, std::move(woken))) {
        co_return tl::unexpected(TransferError::stalled());
      }
      continue;
    }
    auto read = next_chunk(loop.source);
    auto next = co_await async::with_timeout(clock, STALL_LIMIT, std::move(read));
    if (!next) co_return tl::unexpected(TransferError::stalled());
    if (!*next) co_return tl::unexpected(TransferError::io(std::move(next->error())));
    // An empty chunk from the source marks its end: the final Data carries no bytes and has done
    // set.
    const bool done = !next->value();
    transport::Bytes payload = done ? transport::Bytes() : std::move(*next->value());
    const auto len = static_cast<std::uint32_t>(payload.size());
    // The offset is the byte count sent before this chunk: after two chunks of 262144 bytes the
    // third starts at 524288.
    const ClipboardMsg::Data data{loop.id, loop.window->sent, len, done};
    OutgoingItem item{data, std::move(payload)};
    if (!co_await loop.out.send(std::move(item))) {
      co_return tl::unexpected(TransferError::peer_gone());
    }
    record_sent(*loop.window, len);
    if (done) co_return TransferResult<void>{};
  }
}

asio::awaitable<void> run_serve_loop(ServeLoop loop) {
  const auto result = co_await serve_transfer(loop);
  auto& serving = loop.engine->serving;
  const auto entry = serving.find(loop.id);
  // A newer loop may serve the id by now: its entry is not ours to remove.
  const bool registered = entry != serving.end() && entry->second.generation == loop.generation;
  if (registered) serving.erase(entry);
  if (result) co_return;
  loop.engine->warnings.serve_failed.warn(log_clipboard, "clipboard serve failed", log::kv("id", loop.id),
                                          log::kv("error", result.error().text()));
  // A loop that lost its registration sends no Abort for an id a newer loop now serves.
  if (!registered) co_return;
  OutgoingItem abort{ClipboardMsg::Abort{loop.id}, {}};
  (void)co_await loop.out.send(std::move(abort));
}

}  // namespace

void start_serving(const EngineRef& engine, std::uint32_t id, ChunkSource source) {
  auto window = std::make_shared<InFlightWindow>();
  async::Wake wake(engine->executor);
  const std::uint64_t generation = engine->next_generation++;
  auto task = async::spawn_local(engine->executor,
                          run_serve_loop(ServeLoop{engine, id, generation, engine->outgoing, window, wake,
                                                   std::move(source)}));
  if (const auto older = engine->serving.find(id); older != engine->serving.end()) {
    engine->warnings.id_reused.warn(log_clipboard, "clipboard request id reused while serving", log::kv("id", id));
    // The older task is cancelled, and insert_or_assign below replaces its entry with this one.
    older->second.task.cancel();
  }
  engine->serving.insert_or_assign(id, ServingTransfer{std::move(window), std::move(wake), std::move(task), generation});
}

}  // namespace ovrin::clipboard
