/*
 * Builds the session's clipboard service. Compositor clipboard events come from the data-control
 * thread over an unbounded channel, the engine's messages for the client come over a bounded
 * channel and are framed here, and both meet in a bridge that also reports paste progress to a
 * registry. start creates the engine and registry before the bridge that takes them. Once a
 * channel reports closed, a flag records it: for_client_ready then never completes, and
 * take_client_msg stops draining local events. After the Clipboard stop stage the bridge is gone,
 * and both take methods do nothing.
 */
#include "session/desktop_clipboard.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-server-notify/notifier.hpp>
#include <ovrin-clipboard/progress_report.hpp>
#include <ovrin-async/clock.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using hypr::input::ClipboardEvent;

// Pastes on the remote desktop run under the registry, labelled by what they fetch.
PasteRunner track_pastes(clipboard::ProgressRegistryRef registry) {
  // Pastes without files are labelled by MIME type and have no known total; file pastes take their
  // label and total from files_label.
  return [registry = std::move(registry)](PasteSubject subject, PasteTransfer transfer) {
    if (subject.files.empty()) {
      (void)clipboard::track_transfer_progress(registry, clipboard::mime_label(subject.mime), std::nullopt,
                                               std::move(transfer));
      return;
    }
    auto [label, total] = clipboard::files_label(subject.files);
    (void)clipboard::track_transfer_progress(registry, std::move(label), total, std::move(transfer));
  };
}

}  // namespace

std::unique_ptr<DesktopClipboard> DesktopClipboard::start(const asio::any_io_executor& executor,
                                                          const hypr::wl::WlTarget& target) {
  std::unique_ptr<DesktopClipboard> service(new DesktopClipboard);
  auto events = transport::make_unbounded_channel<ClipboardEvent>(executor);
  // The receiver stays with the service, and the sender moves into the callback the data-control
  // thread calls.
  service->local_events_ = std::move(events.receiver);
  // Runs on the data-control thread; with the session gone the event is dropped, which
  // closes the descriptor of a paste so the pasting application is not left waiting.
  auto forward = [sender = std::move(events.sender)](ClipboardEvent event) { (void)sender.send(std::move(event)); };
  std::shared_ptr<ClipboardThread> thread;
  // On failure, thread stays empty and local_events_open_ is cleared, so take_client_msg skips
  // draining. The bridge is still built, with the empty thread pointer.
  if (auto handle = hypr::input::spawn_clipboard(target, std::move(forward))) {
    thread = clipboard_thread_of(std::move(*handle));
  } else {
    log_session.warn("clipboard bridge unavailable", log::kv("error", handle.error().text()));
    service->local_events_open_ = false;
  }

  auto outgoing = clipboard::new_clipboard_channel(executor);
  service->outgoing_.emplace(std::move(outgoing.receiver));
  service->engine_ = clipboard::new_clipboard_engine(std::move(outgoing.sender), 1, executor);
  auto notifier = notify::spawn_notifier(executor);
  service->registry_ =
      clipboard::new_progress_registry(executor, async::steady_clock(), notify::report_to(notifier.commands));
  // The task passes the notifier's cancel requests to the registry, and it is kept so stop can
  // cancel it.
  service->cancels_ = async::spawn_local(
      executor, notify::forward_cancels(std::move(notifier.cancels), service->registry_));
  service->bridge_.emplace(new_clipboard_bridge(std::move(thread), service->engine_, track_pastes(service->registry_)));
  return service;
}

void DesktopClipboard::stop(StopStage stage, hypr::wl::Deadline /*deadline*/) {
  // Every other stage is ignored here, and the deadline is not used.
  if (stage != StopStage::Clipboard) return;
  bridge_.reset();
  cancels_.cancel();
  registry_.reset();
}

namespace {

// Re-arms a timer every 24 hours, so the coroutine never completes on its own; only cancelling the
// coroutine that awaits it ends the wait.
asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_after(std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::optional<QueuedServerMsg> DesktopClipboard::poll_for_client() {
  // outgoing_ is always set by start. An empty outer value means nothing waits, and an empty inner
  // value means the channel has closed.
  auto polled = outgoing_->poll();
  if (!polled) return std::nullopt;
  if (!*polled) {
    outgoing_open_ = false;
    return std::nullopt;
  }
  return clipboard_frame(std::move(**polled));
}

asio::awaitable<void> DesktopClipboard::for_client_ready() {
  // Once the engine's channel has closed, this never completes, so the loop stops waiting on this
  // source.
  if (!outgoing_open_) co_await wait_forever();
  co_await outgoing_->ready();
}

std::optional<std::optional<ClipboardEvent>> DesktopClipboard::poll_local_event() {
  auto polled = local_events_.poll();
  // The closure is recorded, and the same value is returned so the caller also sees the empty
  // inner value.
  if (polled && !*polled) local_events_open_ = false;
  return polled;
}

asio::awaitable<void> DesktopClipboard::local_event_ready() { return local_events_.ready(); }

void DesktopClipboard::take_local_event(ClipboardEvent event) {
  // After the Clipboard stop stage, bridge_ is empty and the event is dropped.
  if (bridge_) serve_local_paste(*bridge_, std::move(event));
}

void DesktopClipboard::take_client_msg(proto::ClientMsg message, transport::Bytes payload) {
  if (!bridge_) return;
  // The drain stops at the first try_recv that yields nothing, and it is skipped entirely once the
  // channel is flagged closed.
  while (local_events_open_) {
    auto waiting = local_events_.try_recv();
    if (!waiting) break;
    take_local_event(std::move(*waiting));
  }
  auto converted = clipboard_msg_from_client(std::move(message));
  // If the conversion yields something other than a ClipboardMsg, the message and its payload are
  // dropped without a log.
  if (auto* clipboard = std::get_if<proto::ClipboardMsg>(&converted)) {
    handle_client_clipboard_msg(*bridge_, std::move(*clipboard), std::move(payload));
  }
}

QueuedServerMsg clipboard_frame(clipboard::OutgoingItem item) {
  // Moves whichever ClipboardMsg alternative the item holds into a ServerMsg of the same
  // alternative; the payload list starts empty.
  QueuedServerMsg frame{std::visit([](auto& msg) { return proto::ServerMsg{std::move(msg)}; },
                                   static_cast<proto::ClipboardMsg::variant&>(item.msg)),
                        {}};
  // Only ClipboardData carries bytes, and they are copied into a single payload entry.
  if (std::holds_alternative<proto::ClipboardData>(item.msg)) {
    const auto bytes = item.payload.span();
    frame.payload.emplace_back(bytes.begin(), bytes.end());
  }
  return frame;
}

}  // namespace ovrin::server
