#include "ovrin-server-notify/notifier.hpp"

namespace ovrin::server::notify {

clipboard::ProgressReporter report_to(CommandSender commands) {
  return [commands = std::move(commands)](std::uint32_t id, const clipboard::TransferProgress& report) {
    // Assigned, not copied into the braces: GCC 12 at -O3 takes a copy of the nested
    // variant made there for a read of uninitialised memory.
    NotifyCmd command{id, {}};
    command.report = report;
    (void)commands.send(std::move(command));
  };
}

asio::awaitable<void> forward_cancels(transport::UnboundedReceiver<std::uint32_t> cancels,
                                      std::weak_ptr<clipboard::ProgressRegistry> registry) {
  while (auto id = co_await cancels.recv()) {
    const auto alive = registry.lock();
    if (!alive) co_return;
    clipboard::cancel_transfer_progress(alive, *id);
  }
}

}  // namespace ovrin::server::notify
