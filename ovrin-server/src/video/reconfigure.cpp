#include "video/reconfigure.hpp"

#include <algorithm>

#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>

#include "input/client_input.hpp"
#include "video/frame_step.hpp"
#include "log_targets.hpp"
#include "video/encode_pipeline.hpp"
#include "video/stream_plan.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

const char* chroma_text(Chroma chroma) { return chroma == Chroma::Dual420 ? "Dual420" : "Single420"; }

bool client_takes_single(const SessionState& state) {
  return std::find(state.caps.chroma.begin(), state.caps.chroma.end(), proto::ChromaMode::Single420) !=
         state.caps.chroma.end();
}

Size output_size(const SessionState& state) { return Size{state.output.output.width, state.output.output.height}; }

}  // namespace

Reconfigured reconfigure_stream(SessionState& state, std::uint32_t level, TimePoint now) {
  const StreamState current{state.view,   state.encoder_limit,       state.stream, state.chroma,
                            state.chroma_chosen, client_takes_single(state), state.encode_average_us};
  const StreamPlan plan = plan_stream(current, level, state.controller);
  if (!plan.new_encoder) {
    state.frame_rate = plan.frame_rate;
    apply_bitrate(state, now);
    return Reconfigured::Accepted;
  }
  const video::EncoderConfig config{plan.stream.width, plan.stream.height, plan.encoder_rate.bitrate,
                                    plan.encoder_rate.frame_rate, plan.encoder_rate.vbv_ms};
  auto encoder = state.encoder.reshaped(config, plan.chroma);
  if (!encoder) {
    log_session.warn("encoder rejected the size; keeping the current one", kv("error", encoder.error().text()),
                     kv("width", plan.stream.width), kv("height", plan.stream.height));
    return Reconfigured::Rejected;
  }
  log_session.info("stream reconfigured", kv("width", plan.stream.width), kv("height", plan.stream.height),
                   kv("chroma", chroma_text(plan.chroma)), kv("fps_cap", level_fps_cap(level)), kv("level", level));
  // Only now, with the new encoder running, do the new bounds take over.
  state.controller.commit_bounds(plan.bounds);
  state.encoder = std::move(*encoder);
  state.config = config;
  state.stream = plan.stream;
  state.chroma = plan.chroma;
  state.frame_rate = plan.frame_rate;
  state.force_keyframe = true;
  state.forced_reason = KeyframeReason::NewStream;
  state.encode_average_us = 0.0;
  state.refine_count = 0;
  state.next_refine_at = now;
  return Reconfigured::Accepted;
}

void send_stream_config(SessionState& state) {
  state.fps_cap = level_fps_cap(state.ladder.level());
  const StreamShape shape{wire_chroma(state.chroma), state.encoder.tier(), state.stream.width, state.stream.height,
                          state.view.width, state.view.height, state.fps_cap};
  push_server_msg(*state.writer, build_stream_config(shape, state.output.output));
}

void fit_view_to_window(SessionState& state, Size window, TimePoint now) {
  const auto candidate = server::fit_view_to_window(window, output_size(state), state.encoder_limit, state.view);
  if (!candidate) return;
  log_session.info("scaling the mirrored screen to the window", kv("width", candidate->width),
                   kv("height", candidate->height));
  const Size previous = state.view;
  state.view = *candidate;
  if (reconfigure_stream(state, state.ladder.level(), now) == Reconfigured::Accepted) {
    send_stream_config(state);
  } else {
    state.view = previous;
  }
}

void step_ladder(SessionState& state, TimePoint now) {
  const auto inputs =
      ladder_inputs(state.tracker, state.controller, now, static_cast<std::uint64_t>(state.view.width) * state.view.height,
                    state.chroma == Chroma::Dual420, client_takes_single(state));
  const auto step = state.ladder.update(now, inputs);
  if (!step) return;
  log_session.info("ladder step", kv("level", step->level), kv("fps_cap", level_fps_cap(step->level)),
                   kv("rate_mbit", fmt::format("{:.2f}", state.tracker.max_delivery_rate().value_or(0.0) / 1e6)),
                   kv("delivered_fps", fmt::format("{:.1f}", state.tracker.delivered_fps(now))));
  if (reconfigure_stream(state, step->level, now) == Reconfigured::Accepted) {
    state.ladder.commit(*step);
    send_stream_config(state);
  } else {
    state.ladder.refuse(*step, now);
  }
}

void handle_resize(SessionState& state, std::uint32_t width, std::uint32_t height, float scale) {
  const auto request = clamp_resize_request(width, height, scale, state.caps.max_width, state.caps.max_height);
  if (!request) return;
  state.window = request->size;
  if (state.output.output.headless) {
    // No headless output is ever served (set-up refuses --headless): none to resize.
    return;
  }
  fit_view_to_window(state, request->size, Clock::now());
}

tl::expected<void, Failure> follow_mirrored_output(SessionState& state, Size upright) {
  auto& output = state.output.output;
  output.width = upright.width;
  output.height = upright.height;
  auto monitors = hypr::ipc::list_monitors(state.instance);
  if (!monitors) return tl::unexpected(Failure(monitors.error().text()).context("list monitors"));
  for (const auto& monitor : *monitors) {
    if (monitor.name == output.name) output.scale = monitor.scale;
  }
  send_pointer_extent(state.output.input, upright, output.scale);

  const Size stream_before = state.stream;
  fit_view_to_window(state, state.window.value_or(upright), Clock::now());
  if (state.stream == stream_before) {
    send_stream_config(state);
    state.force_keyframe = true;
    state.forced_reason = KeyframeReason::NewStream;
  }
  log_session.info("mirrored output resized", kv("width", upright.width), kv("height", upright.height));
  return {};
}

}  // namespace ovrin::server
