#pragma once
// The clipboard shared between the remote desktop and the client: the compositor's
// data-control thread and its events, the transfer engine with its messages for the
// client, the paste notifications with their progress registry, and the bridge that joins
// them. Everything but the two threads (data-control, notifier) lives on the session's
// thread.

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <hypr-input/clipboard.hpp>
#include <hypr-wl/target.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-server-desktop/clipboard_bridge.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/progress.hpp>
#include <ovrin-async/local_task.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "session/clipboard_service.hpp"
#include "session/writer_queue.hpp"

namespace ovrin::server {

class DesktopClipboard final : public ClipboardService {
 public:
  // Starts the data-control thread for `target` (when it cannot start: warning
  // "clipboard bridge unavailable", and the session goes on without local clipboard
  // events), then the engine, the notifier with its cancel task, the progress registry
  // and the bridge.
  [[nodiscard]] static std::unique_ptr<DesktopClipboard> start(const asio::any_io_executor& executor,
                                                               const hypr::wl::WlTarget& target);

  [[nodiscard]] std::optional<QueuedServerMsg> poll_for_client() override;
  [[nodiscard]] asio::awaitable<void> for_client_ready() override;
  [[nodiscard]] std::optional<std::optional<hypr::input::ClipboardEvent>> poll_local_event() override;
  [[nodiscard]] asio::awaitable<void> local_event_ready() override;
  void take_local_event(hypr::input::ClipboardEvent event) override;
  void take_client_msg(proto::ClientMsg message, transport::Bytes payload) override;

  // Clipboard: the bridge goes (stopping the data-control thread and dropping the spool of
  // the client's last offer), then the registry, whose reporter holds the notifier's only
  // command sender, so the notifier ends too.
  void stop(StopStage stage, hypr::wl::Deadline deadline) override;

 private:
  DesktopClipboard() = default;

  transport::UnboundedReceiver<hypr::input::ClipboardEvent> local_events_{nullptr};
  bool local_events_open_ = true;
  std::optional<async::BoundedReceiver<clipboard::OutgoingItem>> outgoing_;
  bool outgoing_open_ = true;
  clipboard::EngineRef engine_;
  async::TaskHandle cancels_;
  clipboard::ProgressRegistryRef registry_;
  std::optional<ClipboardBridge> bridge_;
};

// The frame that carries an engine message to the client: the ServerMsg of the same kind,
// with a Data chunk's bytes as its payload.
[[nodiscard]] QueuedServerMsg clipboard_frame(clipboard::OutgoingItem item);

}  // namespace ovrin::server
