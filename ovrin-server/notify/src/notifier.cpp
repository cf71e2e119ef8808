/*
 * Runs paste notifications on a detached thread. `spawn_notifier` makes a command channel, a
 * cancel channel and an eventfd doorbell, then starts the thread. The thread connects to the
 * session bus, subscribes to both signals and loops: it turns one queued command into a `Notify`
 * call, or else waits on the bus and the doorbell for up to 100 ms. A `NotifyState` shared by the
 * loop and the signal handlers links progress ids to shown notification ids, so a Cancel press
 * becomes a progress id on the cancel channel. The loop ends once every sender is gone and the
 * queue is empty, or on a bus error, which is logged once.
 */
#include "ovrin-server-notify/notifier.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <asio/system_executor.hpp>

#include "bus.hpp"
#include "doorbell.hpp"
#include "log_targets.hpp"
#include "notification.hpp"
#include "notify_state.hpp"

namespace ovrin::server::notify {

namespace {

using ovrin::log::kv;
using transport::UnboundedReceiver;
using transport::UnboundedSender;

constexpr std::chrono::milliseconds process_step{100};

// The notify step of one command; a failed call leaves the state as it was.
void notify_one(Bus& bus, NotifyState& state, const NotifyCmd& cmd, bool escape_body) {
  // When there is no id to replace, this report gets no `Notify` call.
  const auto replaces = state.replaces_id(cmd.progress_id, cmd.report.state);
  if (!replaces) return;
  auto id = bus.notify(notification_for(cmd.report, escape_body), *replaces);
  if (!id) {
    log_notify.debug("clipboard notification failed", kv("error", id.error().text()));
    return;
  }
  state.shown(cmd.progress_id, *id, cmd.report.state);
}

// Bodies are escaped unless the service said it shows them as plain text.
bool bodies_need_escaping(Bus& bus) {
  auto capabilities = bus.capabilities();
  if (!capabilities) return true;
  // Escaping is also chosen when the capabilities cannot be read.
  return std::find(capabilities->begin(), capabilities->end(), "body-markup") != capabilities->end();
}

tl::expected<void, BusError> run(UnboundedReceiver<NotifyCmd>& commands, const Doorbell& bell,
                                 const UnboundedSender<std::uint32_t>& cancels) {
  auto bus = Bus::connect_session();
  if (!bus) return tl::unexpected(bus.error());
  // Shared because both signal handlers capture it and they outlive this statement inside `bus`.
  auto state = std::make_shared<NotifyState>();

  auto subscribed = bus->subscribe_action_invoked([state, cancels](std::uint32_t notification, std::string_view key) {
    if (key != "cancel") return;
    // A notification with no known progress, such as one already forgotten, gives no cancel
    // request.
    if (auto progress = state->progress_of(notification)) cancels.send(*progress);
  });
  if (!subscribed) return subscribed;
  subscribed = bus->subscribe_notification_closed(
      [state](std::uint32_t notification, std::uint32_t) { state->forget_notification(notification); });
  if (!subscribed) return subscribed;

  const bool escape_body = bodies_need_escaping(*bus);
  for (;;) {
    bell.clear();  // before looking: a command sent after this rings again
    // Read before `try_recv`: if the channel was closed by then, an empty queue means no command
    // can still arrive. The reverse order could lose a last command.
    const bool closed = commands.senders_gone();
    if (auto cmd = commands.try_recv()) {
      notify_one(*bus, *state, *cmd, escape_body);
      // Commands are handled one after another without waiting on the bus between them.
      continue;
    }
    if (closed) return {};
    auto processed = bus->process(process_step, bell.fd());
    if (!processed) return processed;
  }
}

void notifier_thread(UnboundedReceiver<NotifyCmd> commands, std::shared_ptr<Doorbell> bell,
                     UnboundedSender<std::uint32_t> cancels) {
  pthread_setname_np(pthread_self(), "ovrin-notify");
  // The thread is started only when the doorbell exists, so dereferencing it here is valid.
  auto ended = run(commands, *bell, cancels);
  if (!ended) log_notify.warn("clipboard notifications unavailable", kv("error", ended.error().text()));
}

}  // namespace

Notifier spawn_notifier(const asio::any_io_executor& executor) {
  // The notifier thread only polls its receiver, so it needs no executor of the
  // session's, which may be gone before the thread is.
  auto commands = transport::make_unbounded_channel<NotifyCmd>(asio::system_executor());
  auto cancels = transport::make_unbounded_channel<std::uint32_t>(executor);
  auto bell = Doorbell::create();
  try {
    // A missing eventfd takes the same warning path as a thread that fails to start. The handle is
    // returned either way.
    if (!bell) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread(notifier_thread, std::move(commands.receiver), bell, std::move(cancels.sender)).detach();
  } catch (const std::system_error& error) {
    log_notify.warn("clipboard notification thread", kv("error", std::string(error.what())));
  }
  return Notifier{CommandSender(std::move(commands.sender), std::move(bell)), std::move(cancels.receiver)};
}

CommandSender::~CommandSender() {
  // A default-made sender has no doorbell and nothing to do.
  if (!bell_) return;
  sender_ = UnboundedSender<NotifyCmd>(nullptr);  // the last one closes the channel ...
  bell_->ring();                                  // ... which the notifier must notice
}

bool CommandSender::send(NotifyCmd cmd) const {
  if (!sender_.send(std::move(cmd))) return false;
  // Rung after the command is queued. Ringing first could let the thread clear the bell, find the
  // queue empty and wait up to 100 ms.
  bell_->ring();
  return true;
}

}  // namespace ovrin::server::notify
