/*
 * Turns the client's input messages into input commands and hands them to the input thread that
 * start spawns. Each take overload converts through input_command, then goes through pass_on and
 * forward, so it returns Continue whether or not the thread took the command. forward drops
 * commands while thread_ is empty, which is before start succeeds and after the Input stop stage
 * resets it. A ReleaseAll sent at LetGo reaches the thread only if LetGo comes before Input.
 */
#include "input/input_service.hpp"

#include <ovrin-log/log.hpp>

#include "log_targets.hpp"

namespace ovrin::server {

namespace cmd = hypr::input::cmd;
using hypr::input::InputCmd;
using ovrin::log::kv;
using proto::ClientMsg;

InputCmd input_command(const ClientMsg::Key& msg) { return InputCmd{cmd::Key{msg.keycode, msg.pressed}}; }

InputCmd input_command(const ClientMsg::PointerMotion& msg) { return InputCmd{cmd::Motion{msg.x, msg.y}}; }

InputCmd input_command(const ClientMsg::PointerButton& msg) {
  return InputCmd{cmd::Button{msg.button, msg.pressed}};
}

InputCmd input_command(const ClientMsg::PointerAxis& msg) {
  // The client's axis is narrowed to std::uint8_t for cmd::Axis; value, discrete and stop pass
  // through unchanged.
  return InputCmd{cmd::Axis{static_cast<std::uint8_t>(msg.axis), msg.value, msg.discrete, msg.stop}};
}

InputCmd input_command(const ClientMsg::Locks& msg) { return InputCmd{cmd::Locks{msg.caps, msg.num}}; }

// The message is taken by rvalue so its keymap can be moved into the command instead of copied;
// the caller should not read msg.keymap afterwards.
InputCmd input_command(ClientMsg::Keymap&& msg) { return InputCmd{cmd::Keymap{std::move(msg.keymap)}}; }

tl::expected<void, Failure> InputService::start(const SessionOptions& options, const std::string& output,
                                                const std::string& keymap) {
  log_session.debug("client keymap", kv("bytes", keymap.size()));
  hypr::input::InputOptions input;
  input.output = output;
  input.target = options.target;
  // An empty keymap leaves input.keymap unset rather than setting an empty string.
  if (!keymap.empty()) input.keymap = keymap;
  // The callback spawn_input takes does nothing here, so whatever it reports is ignored.
  auto handle = hypr::input::spawn_input(std::move(input), [](std::optional<std::string>) {});
  if (!handle) return tl::unexpected(Failure::caused_by(handle.error()).context("start input"));
  // thread_ is only set on success, so a failed start leaves forward a no-op.
  thread_ = std::move(*handle);
  return {};
}

// The result of send_input is discarded, so a thread that has gone quiet is not reported here.
void InputService::forward(InputCmd command) {
  if (!thread_) return;
  (void)thread_->send_input(std::move(command));
}

void InputService::send_pointer_extent(Size size, float scale) {
  const Size extent = pointer_extent(size, scale);
  forward(InputCmd{cmd::Extent{extent.width, extent.height}});
}

DispatchOutcome InputService::pass_on(InputCmd command) {
  forward(std::move(command));
  return dispatch_outcome::Continue{};
}

DispatchOutcome InputService::take(ClientMsg::Key& msg) { return pass_on(input_command(msg)); }

DispatchOutcome InputService::take(ClientMsg::PointerMotion& msg) { return pass_on(input_command(msg)); }

DispatchOutcome InputService::take(ClientMsg::PointerButton& msg) { return pass_on(input_command(msg)); }

DispatchOutcome InputService::take(ClientMsg::PointerAxis& msg) { return pass_on(input_command(msg)); }

DispatchOutcome InputService::take(ClientMsg::Locks& msg) {
  log_session.debug("client locks", kv("caps", msg.caps), kv("num", msg.num));
  return pass_on(input_command(msg));
}

DispatchOutcome InputService::take(ClientMsg::Keymap& msg) {
  // An empty keymap update is ignored and nothing is forwarded, so the keymap already in use
  // stays.
  if (msg.keymap.empty()) return dispatch_outcome::Continue{};
  log_session.debug("client keymap changed", kv("bytes", msg.keymap.size()));
  return pass_on(input_command(std::move(msg)));
}

void InputService::stop(StopStage stage, hypr::wl::Deadline deadline) {
  switch (stage) {
    case StopStage::LetGo:
      forward(InputCmd{cmd::ReleaseAll{}});
      return;
    case StopStage::Input:
      // thread_ is reset even when stop_by fails or runs past the deadline, so later commands are
      // dropped.
      if (thread_) (void)thread_->stop_by(deadline);
      thread_.reset();
      return;
    // These stages belong to other services; input has nothing to do in them.
    case StopStage::Capture:
    case StopStage::Output:
    case StopStage::Stream:
    case StopStage::Clipboard:
      return;
  }
}

}  // namespace ovrin::server
