#pragma once
// Paste notifications: progress reports of the session's pastes become desktop
// notifications on the session bus, updated in place while a paste runs, with a Cancel
// button whose presses come back as cancel requests.
//
// All D-Bus work runs on the thread "ovrin-notify". It takes commands without waiting
// for the session and handles each queued command at once; with none queued it serves
// the bus for at most 100 ms at a time, and a command or the last command sender's drop
// cuts that wait short. Without a reachable bus it logs one warning and ends: commands
// are then dropped and no cancel request comes back.

#include <cstdint>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <ovrin-clipboard/progress.hpp>
#include <ovrin-clipboard/progress_report.hpp>
#include <ovrin-transport/unbounded.hpp>

namespace ovrin::server::notify {

// One report of a tracked paste for the notifier.
struct NotifyCmd {
  std::uint32_t progress_id = 0;
  clipboard::TransferProgress report;
};

class Doorbell;

// The sending side of the notifier's commands. Any thread may send; sending never waits.
// Copies share one channel, which closes with the last of them.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(transport::UnboundedSender<NotifyCmd> sender, std::shared_ptr<Doorbell> bell)
      : sender_(std::move(sender)), bell_(std::move(bell)) {}
  CommandSender(const CommandSender&) = default;
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender other) noexcept {
    std::swap(sender_, other.sender_);
    std::swap(bell_, other.bell_);
    return *this;
  }
  ~CommandSender();

  // False (and the command dropped) once the notifier thread has ended.
  bool send(NotifyCmd cmd) const;

 private:
  transport::UnboundedSender<NotifyCmd> sender_{nullptr};
  std::shared_ptr<Doorbell> bell_;
};

struct Notifier {
  CommandSender commands;
  // Progress ids whose Cancel button was pressed; ends once the notifier thread has ended.
  transport::UnboundedReceiver<std::uint32_t> cancels;
};

// Starts the notifier thread; the cancel receiver waits on `executor`. The thread is
// never joined. When it cannot start, a warning is logged and the returned handle's
// sends go nowhere.
[[nodiscard]] Notifier spawn_notifier(const asio::any_io_executor& executor);

// The reporter of the session's progress registry: every report goes to the notifier as
// a `NotifyCmd`; once the notifier has ended, reports are dropped.
[[nodiscard]] clipboard::ProgressReporter report_to(CommandSender commands);

// Cancels the tracked paste of every cancel request, until the notifier ends or the
// registry is gone. A local task of the registry's thread. It keeps no registry alive:
// the registry's reporter keeps the notifier running, which keeps this task waiting.
[[nodiscard]] asio::awaitable<void> forward_cancels(transport::UnboundedReceiver<std::uint32_t> cancels,
                                                    std::weak_ptr<clipboard::ProgressRegistry> registry);

using clipboard::format_size;

}  // namespace ovrin::server::notify
