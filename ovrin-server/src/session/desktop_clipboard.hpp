#pragma once
// The session's clipboard sharing: the compositor's data-control thread and its events,
// the transfer engine with its messages for the client, the paste notifications with
// their progress registry, and the bridge that joins them. Everything but the two
// threads (data-control, notifier) lives on the session's thread.

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <hypr-input/clipboard.hpp>
#include <hypr-wl/target.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-server-desktop/clipboard_bridge.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-transport/clipboard/engine.hpp>
#include <ovrin-transport/clipboard/progress.hpp>
#include <ovrin-transport/local_task.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "session/writer_queue.hpp"

namespace ovrin::server {

class DesktopClipboard {
 public:
  // Starts the data-control thread for `target` (when it cannot start: warning
  // "clipboard bridge unavailable", and the session goes on without local clipboard
  // events), then the engine, the notifier with its cancel task, the progress registry
  // and the bridge.
  [[nodiscard]] static std::unique_ptr<DesktopClipboard> start(const asio::any_io_executor& executor,
                                                               const hypr::wl::WlTarget& target);
  DesktopClipboard(const DesktopClipboard&) = delete;
  DesktopClipboard& operator=(const DesktopClipboard&) = delete;
  // Drops the bridge (stopping the data-control thread and the spool of the client's last
  // offer), then the registry, whose reporter holds the notifier's only command sender.
  ~DesktopClipboard();

  // The engine's next message for the client, as the frame to queue. Never completes once
  // the engine's channel has closed.
  [[nodiscard]] asio::awaitable<QueuedServerMsg> next_for_client();
  // The data-control thread's next event. Once the thread has ended (or never started)
  // this waits until cancelled.
  [[nodiscard]] asio::awaitable<std::optional<hypr::input::ClipboardEvent>> next_local_event();

  void take_local_event(hypr::input::ClipboardEvent event) const;
  // A clipboard message of the client with its payload. Local events already waiting go
  // to the bridge first, so the message is judged against the current local selection.
  void take_client_msg(proto::ClientMsg message, transport::Bytes payload);

 private:
  DesktopClipboard() = default;

  transport::UnboundedReceiver<hypr::input::ClipboardEvent> local_events_{nullptr};
  bool local_events_open_ = true;
  std::optional<transport::BoundedReceiver<transport::OutgoingItem>> outgoing_;
  transport::EngineRef engine_;
  transport::TaskHandle cancels_;
  transport::ProgressRegistryRef registry_;
  std::optional<ClipboardBridge> bridge_;
};

// The frame that carries an engine message to the client: the ServerMsg of the same kind,
// with a Data chunk's bytes as its payload.
[[nodiscard]] QueuedServerMsg clipboard_frame(transport::OutgoingItem item);

}  // namespace ovrin::server
