#include "clipboard_desktop.hpp"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>

#include "display_env.hpp"
#include "process.hpp"

namespace ovrin::ui::testing {

SessionEnd::SessionEnd() {
  auto channel = transport::make_unbounded_channel<net::UiCommand>();
  sender.emplace(std::move(channel.sender));
  receiver = std::move(channel.receiver);
}

void SessionEnd::drain() {
  while (auto c = receiver.try_recv()) taken.push_back(std::move(*c));
}

std::thread serve_paste(net::UiCommand::Paste paste, std::shared_ptr<const std::string> shared,
                        std::optional<std::string> error) {
  return std::thread([paste = std::move(paste), shared = std::move(shared), error = std::move(error)]() mutable {
    const auto& data = *shared;
    struct Room {
      std::mutex mutex;
      std::condition_variable changed;
    };
    auto room = std::make_shared<Room>();
    auto& channel = *paste.sink->channel;
    // The consumer's notify takes the same mutex that guards try_push and wait, so a wakeup cannot
    // fall between a failed push and the wait.
    channel.set_producer_notify([room] {
      const std::lock_guard lock(room->mutex);
      room->changed.notify_all();
    });
    // Data is sent in 256 KiB pieces; 600000 bytes go as 262144, 262144 and 75712.
    constexpr std::size_t kChunk = 262144;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    bool delivered = true;
    // With empty data the loop never runs, `delivered` stays true, and the outcome is set at once.
    for (std::size_t offset = 0; offset < data.size() && delivered; offset += kChunk) {
      net::ChunkItem item(transport::Bytes::copy_from(
          std::span(bytes + offset, std::min(kChunk, data.size() - offset))));
      for (;;) {
        std::unique_lock lock(room->mutex);
        const auto pushed = channel.try_push(item);
        if (pushed == net::ChunkChannel::Push::Sent) break;
        if (pushed == net::ChunkChannel::Push::Closed) {
          delivered = false;
          break;
        }
        // The 20 ms timeout rechecks the channel even if no notify arrives.
        room->changed.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    // Detaches the callback, and with it the channel's reference to `room`, once this producer is
    // done.
    channel.set_producer_notify(nullptr);
    // A channel closed by the consumer leaves the status unset, but the sink is finished either
    // way.
    if (delivered) paste.status->set(error);
    paste.sink->finish();
  });
}

ToolRun run_spinning(const std::vector<std::string>& argv, const std::function<void()>& tick) {
  const auto spawned = spawn_piped_fd(argv, STDOUT_FILENO, false);
  std::atomic<bool> done{false};
  std::string out;
  // A reader thread drains the child's output so the child cannot block on a full pipe while the
  // main thread pumps the loop.
  std::thread reader([&] {
    out = read_to_end(spawned.read_end);
    done = true;
    // Wakes the blocking iteration below so the loop sees `done`.
    g_main_context_wakeup(nullptr);
  });
  // This do-nothing 5 ms source makes each blocking iteration return at least that often, so
  // `tick` keeps running.
  const guint ticker = tick ? g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr) : 0;
  while (!done) {
    g_main_context_iteration(nullptr, TRUE);
    if (tick) tick();
  }
  if (ticker != 0) g_source_remove(ticker);
  // The join must come before `out` is read, since the reader writes it.
  reader.join();
  ToolRun run;
  run.out = std::move(out);
  ::waitpid(spawned.pid, &run.status, 0);
  return run;
}

// The type and path reach xclip as sh's $0 and $1, never as script text. xclip's output goes to
// /dev/null, so the serving child it leaves does not hold run_tool's pipe open, and the read can
// end.
void xclip_copy(const std::filesystem::path& file, const std::string& type) {
  // xclip keeps serving from a child of its own until another owner takes the clipboard.
  (void)run_tool({"sh", "-c", "exec xclip -selection clipboard -t \"$0\" -i \"$1\" >/dev/null 2>&1", type,
                  file.string()});
}

}  // namespace ovrin::ui::testing
