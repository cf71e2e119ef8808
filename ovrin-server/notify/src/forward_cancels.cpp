/*
 * Links the notifier to a progress registry in both directions. Registry reports go out as
 * notifier commands, and Cancel presses come back as cancellations for as long as the registry
 * exists.
 */
#include "ovrin-server-notify/notifier.hpp"

namespace ovrin::server::notify {

clipboard::ProgressReporter report_to(CommandSender commands) {
  return [commands = std::move(commands)](std::uint32_t id, const clipboard::TransferProgress& report) {
    (void)commands.send(NotifyCmd{id, report});
  };
}

asio::awaitable<void> forward_cancels(transport::UnboundedReceiver<std::uint32_t> cancels,
                                      std::weak_ptr<clipboard::ProgressRegistry> registry) {
  while (auto id = co_await cancels.recv()) {
    // The lock is held only while one request is handled. Once the registry is gone, the task ends
    // even if requests are still queued.
    const auto alive = registry.lock();
    if (!alive) co_return;
    clipboard::cancel_transfer_progress(alive, *id);
  }
}

}  // namespace ovrin::server::notify
