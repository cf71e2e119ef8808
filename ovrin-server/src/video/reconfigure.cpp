// Changing the running stream: a ladder step, a new view for the client's window, a
// mirrored output that changed its mode, the move to the CPU tier, and the StreamConfig
// that announces the result.

#include <algorithm>

#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>

#include "log_targets.hpp"
#include "video/stream_plan.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

const char* chroma_text(Chroma chroma) { return chroma == Chroma::Dual420 ? "Dual420" : "Single420"; }

}  // namespace

// Snapshots the stream state and plans for the ladder level. A plan without a new encoder only
// updates the frame rate and rate. Otherwise the encoder is reshaped, and only on success do
// bounds, encoder and shape change. The caller sends any StreamConfig.
Reconfigured VideoStream::reconfigure_stream(std::uint32_t level, TimePoint now) {
  const StreamState current{view_,   encoder_limit_,        stream_, chroma_,
                            chroma_chosen_, client_takes_single(), encode_average_us_};
  const StreamPlan plan = plan_stream(current, level, controller_);
  if (!plan.new_encoder) {
    frame_rate_ = plan.frame_rate;
    apply_bitrate();
    return Reconfigured::Accepted;
  }
  const video::EncoderConfig config{plan.stream.width, plan.stream.height, plan.encoder_rate.bitrate,
                                    plan.encoder_rate.frame_rate, plan.encoder_rate.vbv_ms};
  auto encoder = encoder_->reshaped(config, plan.chroma);
  // On rejection nothing has changed yet, so the old encoder and bounds stay in force.
  if (!encoder) {
    log_session.warn("encoder rejected the size; keeping the current one", kv("error", encoder.error().text()),
                     kv("width", plan.stream.width), kv("height", plan.stream.height));
    return Reconfigured::Rejected;
  }
  log_session.info("stream reconfigured", kv("width", plan.stream.width), kv("height", plan.stream.height),
                   kv("chroma", chroma_text(plan.chroma)), kv("fps_cap", level_fps_cap(level)), kv("level", level));
  // Only now, with the new encoder running, do the new bounds take over.
  controller_.commit_bounds(plan.bounds);
  encoder_ = std::make_shared<StreamEncoder>(std::move(*encoder));
  rate_waiting_ = false;
  config_ = config;
  stream_ = plan.stream;
  chroma_ = plan.chroma;
  frame_rate_ = plan.frame_rate;
  // The new shape starts with a keyframe, a fresh encode-time average and an immediate refinement
  // series.
  force_keyframe(KeyframeReason::NewStream);
  encode_average_us_ = 0.0;
  refine_count_ = 0;
  next_refine_at_ = now;
  return Reconfigured::Accepted;
}

// The GPU tier is left first and stays left even if planning or opening the CPU encoder fails.
tl::expected<void, Failure> VideoStream::switch_to_cpu_pipeline(TimePoint now) {
  fallback_.leave_gpu();
  const auto plan = plan_cpu_switch(view_, Size{links_.caps.max_width, links_.caps.max_height}, ladder_.level(),
                                    chroma_, frame_rate_, controller_);
  if (!plan) return tl::unexpected(Failure(std::string(kNoUsableDimensions)));
  const video::EncoderConfig config{plan->stream.width, plan->stream.height, plan->encoder_rate.bitrate,
                                    plan->encoder_rate.frame_rate, plan->encoder_rate.vbv_ms};
  auto opened = create_stream_encoder(nullptr, config, chroma_, open_cpu_);
  if (!opened) return tl::unexpected(Failure::caused_by(std::move(opened.error())).context("create encoder"));
  // Bounds change only after the CPU encoder opened. Unlike reconfigure_stream, this path
  // announces the new StreamConfig itself.
  controller_.commit_bounds(plan->bounds);
  encoder_ = std::make_shared<StreamEncoder>(std::move(*opened));
  rate_waiting_ = false;
  config_ = config;
  encoder_limit_ = plan->encoder_limit;
  view_ = plan->view;
  stream_ = plan->stream;
  encode_average_us_ = 0.0;
  force_keyframe(KeyframeReason::NewStream);
  refine_count_ = 0;
  next_refine_at_ = now;
  send_stream_config();
  return {};
}

// Built from the current chroma, tier, stream and view sizes and the fps cap of the ladder's
// level.
proto::ServerMsg VideoStream::stream_config() const {
  const StreamShape shape{wire_chroma(chroma_), encoder_->tier(), stream_.width, stream_.height,
                          view_.width,          view_.height,     level_fps_cap(ladder_.level())};
  return build_stream_config(shape, links_.output);
}

void VideoStream::send_stream_config() { push_server_msg(links_.writer, stream_config()); }

// The view is set before planning because reconfigure_stream reads view_. A rejection restores it,
// and no StreamConfig is sent here.
Reconfigured VideoStream::show_view(Size view, TimePoint now) {
  const Size previous = view_;
  view_ = view;
  const auto outcome = reconfigure_stream(ladder_.level(), now);
  if (outcome == Reconfigured::Rejected) view_ = previous;
  return outcome;
}

void VideoStream::fit_view_to_window(Size window, TimePoint now) {
  // No candidate means nothing is logged, planned or announced.
  const auto candidate = server::fit_view_to_window(window, output_size(), encoder_limit_, view_);
  if (!candidate) return;
  log_session.info("scaling the mirrored screen to the window", kv("width", candidate->width),
                   kv("height", candidate->height));
  const Size previous = view_;
  view_ = *candidate;
  if (reconfigure_stream(ladder_.level(), now) == Reconfigured::Accepted) {
    send_stream_config();
  } else {
    view_ = previous;
  }
}

void VideoStream::step_ladder(TimePoint now) {
  // The ladder is fed the view's pixel count, not the encoded stream's.
  const auto inputs =
      ladder_inputs(tracker_, controller_, now, static_cast<std::uint64_t>(view_.width) * view_.height,
                    chroma_ == Chroma::Dual420, client_takes_single());
  const auto step = ladder_.update(now, inputs);
  if (!step) return;
  log_session.info("ladder step", kv("level", step->level), kv("fps_cap", level_fps_cap(step->level)),
                   kv("rate_mbit", fmt::format("{:.2f}", tracker_.max_delivery_rate().value_or(0.0) / 1e6)),
                   kv("delivered_fps", fmt::format("{:.1f}", tracker_.delivered_fps(now))));
  // The ladder commits its step only when the encoder accepted it. A refusal is reported with the
  // time.
  if (reconfigure_stream(step->level, now) == Reconfigured::Accepted) {
    ladder_.commit(*step);
    send_stream_config();
  } else {
    ladder_.refuse(*step, now);
  }
}

tl::expected<void, Failure> VideoStream::follow_mirrored_output(Size upright) {
  auto& output = links_.output;
  // The new size is stored before the monitor query. If the query fails it stays, and the scale
  // keeps its old value.
  output.width = upright.width;
  output.height = upright.height;
  auto monitors = hypr::ipc::list_monitors(links_.instance);
  if (!monitors) return tl::unexpected(Failure::caused_by(monitors.error()).context("list monitors"));
  for (const auto& monitor : *monitors) {
    // Only a monitor whose name matches updates the scale.
    if (monitor.name == output.name) output.scale = monitor.scale;
  }
  links_.input.send_pointer_extent(upright, output.scale);

  const Size stream_before = stream_;
  // Without a known client window the view is fitted to the whole output.
  fit_view_to_window(window_.value_or(upright), Clock::now());
  // An unchanged stream means no StreamConfig went out, so one is sent here along with a keyframe.
  if (stream_ == stream_before) {
    send_stream_config();
    force_keyframe(KeyframeReason::NewStream);
  }
  log_session.info("mirrored output resized", kv("width", upright.width), kv("height", upright.height));
  return {};
}

}  // namespace ovrin::server
