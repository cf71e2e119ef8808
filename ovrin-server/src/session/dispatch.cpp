#include "dispatch.hpp"

#include <ovrin-log/log.hpp>

#include "frame_step.hpp"
#include "log_targets.hpp"
#include "reconfigure.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using proto::ClientMsg;
namespace input = hypr::input;

DispatchOutcome on_frame_ack(SessionState& state, const ClientMsg::FrameAck& ack) {
  const TimePoint now = Clock::now();
  const auto reason =
      handle_frame_ack(state.tracker, state.controller, now, ack.frame_id, state.pending.has_value());
  if (reason) {
    const auto& tracker = state.tracker;
    const auto rate = tracker.max_delivery_rate();
    const auto min_rtt = tracker.min_rtt();
    // rate_mbit and queueing_ms stay empty while there is no sample of them.
    log_session.debug("rate changed", kv("reason", rate_reason_name(*reason)),
                      kv("target", state.controller.target_bitrate()), kv("fps_cmd", state.frame_rate),
                      kv("rate_mbit", rate ? fmt::format("{:.2f}", *rate / 1e6) : std::string()),
                      kv("queueing_ms", min_rtt ? fmt::format("{:.1f}", *min_rtt) : std::string()),
                      kv("mdev_ms", tracker.rttvar()), kv("inflight", tracker.bytes_in_flight()),
                      kv("cap", tracker.inflight_cap(state.controller.slow_start())));
    apply_bitrate(state, now);
  }
  step_ladder(state, now);
  return dispatch_outcome::Continue{};
}

}  // namespace

void forward_input(SessionState& state, input::InputCmd command) {
  if (!state.output.input) return;
  (void)state.output.input->send_input(std::move(command));
}

DispatchOutcome dispatch_client_msg(SessionState& state, ClientMsg message) {
  return std::visit(
      [&](auto& msg) -> DispatchOutcome {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ClientMsg::Hello>) {
          return dispatch_outcome::Fail{Failure("unexpected second Hello")};
        } else if constexpr (std::is_same_v<T, ClientMsg::Resize>) {
          handle_resize(state, msg.width, msg.height, msg.scale);
          return dispatch_outcome::Continue{};
        } else if constexpr (std::is_same_v<T, ClientMsg::Key>) {
          forward_input(state, input::InputCmd{input::cmd::Key{msg.keycode, msg.pressed}});
        } else if constexpr (std::is_same_v<T, ClientMsg::PointerMotion>) {
          forward_input(state, input::InputCmd{input::cmd::Motion{msg.x, msg.y}});
        } else if constexpr (std::is_same_v<T, ClientMsg::PointerButton>) {
          forward_input(state, input::InputCmd{input::cmd::Button{msg.button, msg.pressed}});
        } else if constexpr (std::is_same_v<T, ClientMsg::PointerAxis>) {
          forward_input(state, input::InputCmd{input::cmd::Axis{static_cast<std::uint8_t>(msg.axis), msg.value,
                                                                msg.discrete, msg.stop}});
        } else if constexpr (std::is_same_v<T, ClientMsg::FrameAck>) {
          return on_frame_ack(state, msg);
        } else if constexpr (std::is_same_v<T, ClientMsg::RequestKeyframe>) {
          state.force_keyframe = true;
          if (!state.pending && state.still) {
            state.refine_count = 0;
            state.next_refine_at = Clock::now();
          }
        } else if constexpr (std::is_same_v<T, ClientMsg::Ping>) {
          push_server_msg(*state.writer, proto::ServerMsg::Pong{msg.t, unix_time_ms()});
        } else if constexpr (std::is_same_v<T, ClientMsg::Goodbye>) {
          return dispatch_outcome::End{};
        } else if constexpr (std::is_same_v<T, ClientMsg::Keymap>) {
          if (!msg.keymap.empty()) {
            log_session.debug("client keymap changed", kv("bytes", msg.keymap.size()));
            forward_input(state, input::InputCmd{input::cmd::Keymap{std::move(msg.keymap)}});
          }
        } else if constexpr (std::is_same_v<T, ClientMsg::Pong>) {
          on_pong(state.tracker, Clock::now(), unix_time_ms(), msg.t);
        } else if constexpr (std::is_same_v<T, ClientMsg::Locks>) {
          log_session.debug("client locks", kv("caps", msg.caps), kv("num", msg.num));
          forward_input(state, input::InputCmd{input::cmd::Locks{msg.caps, msg.num}});
        }
        // The clipboard kinds never reach the dispatcher.
        return dispatch_outcome::Continue{};
      },
      message);
}

}  // namespace ovrin::server
