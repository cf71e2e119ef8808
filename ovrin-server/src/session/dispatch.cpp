#include "session/dispatch.hpp"

#include <concepts>

#include <ovrin-log/log.hpp>

#include "video/frame_step.hpp"
#include "input/client_input.hpp"
#include "log_targets.hpp"
#include "overloaded.hpp"
#include "video/reconfigure.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using proto::ClientMsg;

template <class T>
concept ClipboardKind = std::same_as<T, ClientMsg::ClipboardOffer> || std::same_as<T, ClientMsg::ClipboardRequest> ||
                        std::same_as<T, ClientMsg::ClipboardData> || std::same_as<T, ClientMsg::ClipboardAck> ||
                        std::same_as<T, ClientMsg::ClipboardAbort>;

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

DispatchOutcome dispatch_client_msg(SessionState& state, ClientMsg message) {
  constexpr auto go_on = [] { return DispatchOutcome{dispatch_outcome::Continue{}}; };
  auto& input = state.output.input;
  auto forward = [&](auto&& msg) {
    forward_input(input, input_command(std::forward<decltype(msg)>(msg)));
    return go_on();
  };
  return std::visit(
      Overloaded{
          [&](ClientMsg::Hello&) -> DispatchOutcome {
            return dispatch_outcome::Fail{Failure("unexpected second Hello")};
          },
          [&](ClientMsg::Resize& msg) {
            handle_resize(state, msg.width, msg.height, msg.scale);
            return go_on();
          },
          [&](ClientMsg::Key& msg) { return forward(msg); },
          [&](ClientMsg::PointerMotion& msg) { return forward(msg); },
          [&](ClientMsg::PointerButton& msg) { return forward(msg); },
          [&](ClientMsg::PointerAxis& msg) { return forward(msg); },
          [&](ClientMsg::Locks& msg) {
            log_session.debug("client locks", kv("caps", msg.caps), kv("num", msg.num));
            return forward(msg);
          },
          [&](ClientMsg::Keymap& msg) {
            if (msg.keymap.empty()) return go_on();
            log_session.debug("client keymap changed", kv("bytes", msg.keymap.size()));
            return forward(std::move(msg));
          },
          [&](ClientMsg::FrameAck& msg) { return on_frame_ack(state, msg); },
          [&](ClientMsg::RequestKeyframe&) {
            state.force_keyframe = true;
            state.forced_reason = KeyframeReason::Requested;
            if (!state.pending && state.still) {
              state.refine_count = 0;
              state.next_refine_at = Clock::now();
            }
            return go_on();
          },
          [&](ClientMsg::Ping& msg) {
            push_server_msg(*state.writer, proto::ServerMsg::Pong{msg.t, unix_time_ms()});
            return go_on();
          },
          [&](ClientMsg::Pong& msg) {
            on_pong(state.tracker, Clock::now(), unix_time_ms(), msg.t);
            return go_on();
          },
          [&](ClientMsg::Goodbye&) -> DispatchOutcome { return dispatch_outcome::End{}; },
          // The reader hands these over as reader_item::Clipboard, with their payload.
          [&](ClipboardKind auto&) { return go_on(); },
      },
      static_cast<proto::client_msg::Variant&>(message));
}

DispatchOutcome dispatch_reader_item(SessionState& state, ReaderItem item) {
  return std::visit(Overloaded{
                        [&](reader_item::Message& it) { return dispatch_client_msg(state, std::move(it.message)); },
                        [&](reader_item::Clipboard&) -> DispatchOutcome {
                          log_session.debug("clipboard message dropped: the clipboard is not shared");
                          return dispatch_outcome::Continue{};
                        },
                        [&](reader_item::Broken& it) -> DispatchOutcome {
                          return dispatch_outcome::Fail{std::move(it.failure)};
                        },
                    },
                    item);
}

}  // namespace ovrin::server
