/*
 * Takes each received video frame through the stream's decoder, acknowledges it and hands the
 * picture to the window's bounded queue without waiting. Each frame's geometry and id are queued
 * in awaited_ as it goes in and taken back oldest first as pictures come out, so pictures a CPU
 * decoder holds keep the size they were coded at. A refused picture is parked, and idle_step, run
 * after idle_deadline while idle_enabled holds, retries it or else flushes the CPU decoder.
 */
#include "frame_path.hpp"

#include <ovrin-trace/stamp.hpp>

#include "log_targets.hpp"
#include "upscale.hpp"

namespace ovrin::net {

using ovrin::log::kv;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would wrap, so
  // 0 is answered.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

FramePath::FramePath(FrameSender frames, EventSender events, OutgoingSender out, FrameDecoder decoder,
                     StreamGeometry geometry, FrameClocks clocks, sw::WorkerPool* workers)
    : frames_(std::move(frames)), events_(std::move(events)), out_(std::move(out)), decoder_(std::move(decoder)),
      geometry_(geometry), clocks_(std::move(clocks)), workers_(workers ? *workers : sw::shared_pool()) {
  if (!clocks_.wall_ms) clocks_.wall_ms = wall_clock_ms;
  stats_since_ = clocks_.now();
  idle_deadline_ = stats_since_ + kIdle;
}

FrameGeometry FramePath::current_geometry() const {
  return FrameGeometry{geometry_.width, geometry_.height, geometry_.view_width, geometry_.view_height,
                       geometry_.scale_milli};
}

// With nothing queued, as after a decode error cleared the queue, the picture gets the current
// geometry and no id, so it gets no Decoded stamp.
std::pair<FrameGeometry, std::optional<std::uint64_t>> FramePath::take_awaited() {
  if (awaited_.empty()) return {current_geometry(), std::nullopt};
  const Awaited oldest = awaited_.front();
  awaited_.pop_front();
  return {oldest.geometry, oldest.frame_id};
}

PooledFrame FramePath::enlarge(proto::BgraFrame picture) {
  // The factor is clamped against the decoded picture's own size: zoom 3 on 1280 x 720 gives 3840
  // x 2160, within both limits, so 3 is used.
  const std::uint32_t scale = clamp_output_zoom(zoom_, picture.width, picture.height);
  return upscale_bgra_frame(std::move(picture), scale, pool_, workers_);
}

std::vector<std::uint8_t> FramePath::decode_buffer() {
  if (zoom_ != 1) return {};
  return pool_->take(std::size_t{geometry_.width} * geometry_.height * 4);
}

void FramePath::keep_unused(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() > 0) pool_->give_back(std::move(buffer));
}

FramePath::Decoded FramePath::decode_on_cpu(std::span<const std::uint8_t> main,
                                            std::optional<std::span<const std::uint8_t>> aux) {
  auto spare = decode_buffer();
  auto decoded = decoder_.cpu->decode(main, aux, spare);
  // The spare goes back before the error check, so a failed decode does not lose a pooled buffer.
  keep_unused(std::move(spare));
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  if (!*decoded) return std::nullopt;
  return DecodedFrame{enlarge(std::move(**decoded))};
}

bool FramePath::apply_gpu_zoom() {
  const std::uint32_t factor = clamp_output_zoom(zoom_, geometry_.width, geometry_.height);
  if (factor == effective_factor_) return false;
  // Recorded before the call, so a factor the decoder refused is not asked for again until the
  // clamped zoom changes.
  effective_factor_ = factor;
  if (auto applied = decoder_.gpu->set_output_zoom(factor); !applied) {
    log_net.warn("could not change the output zoom", kv("error", applied.error().message()));
    return false;
  }
  return true;
}

// The zoom is checked before each decode because update_geometry can change the stream size, and
// with it the clamped factor, without any Zoom command; a single stream passes an empty aux span.
FramePath::Decoded FramePath::decode_on_gpu(std::span<const std::uint8_t> main,
                                            std::optional<std::span<const std::uint8_t>> aux) {
  (void)apply_gpu_zoom();
  auto decoded = decoder_.gpu->decode(main, aux.value_or(std::span<const std::uint8_t>{}));
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  if (!*decoded) return std::nullopt;
  return DecodedFrame{std::move(**decoded)};
}

void FramePath::on_video_frame(const proto::ServerMsg::VideoFrame& frame, std::span<const std::uint8_t> main,
                               std::optional<std::span<const std::uint8_t>> aux) {
  trace::stamp(trace::Stage::Received, frame.frame_id);
  payload_bytes_ += std::uint64_t{frame.data_len} + frame.aux_len;
  idle_deadline_ = clocks_.now() + kIdle;
  // Queued before decoding, so a picture that comes out now or in a later call is paired with the
  // size it was coded at.
  awaited_.push_back(Awaited{current_geometry(), frame.frame_id});
  const auto t0 = clocks_.now();
  auto decoded = decoder_.on_gpu() ? decode_on_gpu(main, aux) : decode_on_cpu(main, aux);
  const float decode_ms = std::chrono::duration<float, std::milli>(clocks_.now() - t0).count();
  (void)queue_message(out_, proto::ClientMsg::FrameAck{frame.frame_id, clocks_.wall_ms()});
  // The acknowledgement above goes out whatever the outcome; on failure the queued geometries are
  // dropped and a keyframe requested, so pictures drained later get the current geometry and no
  // id.
  if (!decoded) {
    decode_error_warnings_.warn(log_net, "decode error; requesting keyframe",
                                kv("error", decode_error_text(decoded.error())));
    awaited_.clear();
    (void)queue_message(out_, proto::ClientMsg::RequestKeyframe{});
    return;
  }
  if (!*decoded) {
    // The CPU decoder holds the frame and its geometry stays queued; the GPU decoder
    // holds nothing, so the frame's geometry goes.
    if (decoder_.on_gpu() && !awaited_.empty()) awaited_.pop_front();
    return;
  }
  if (!first_frame_logged_) {
    log_net.info("first frame decoded");
    first_frame_logged_ = true;
  }
  // Oldest first: if a CPU decoder took frames 7 and 8 without output and a picture comes out with
  // frame 9, that picture gets frame 7's geometry and id.
  const auto [geometry, frame_id] = take_awaited();
  if (frame_id) trace::stamp(trace::Stage::Decoded, *frame_id);
  if (decoder_.on_gpu()) last_gpu_geometry_ = geometry;
  hand_off(FrameItem{std::move(**decoded), geometry, frame_id});
  ++frames_decoded_;
  decode_ms_sum_ += decode_ms;
}

void FramePath::hand_off(FrameItem item) {
  // try_send never waits: a full queue hands the item back to be parked in place of any older one,
  // and a closed queue drops it.
  auto sent = frames_.try_send(std::move(item));
  switch (sent.outcome) {
    case FrameSender::Sent::Accepted: parked_.reset(); break;   // an older parked picture is never shown
    case FrameSender::Sent::Full: parked_ = std::move(sent.refused); break;
    case FrameSender::Sent::Closed: break;
  }
}

bool FramePath::idle_enabled() const {
  return parked_.has_value() || (decoder_.cpu && decoder_.cpu->held() > 0);
}

void FramePath::idle_step() {
  idle_deadline_ = clocks_.now() + kIdle;
  // A parked picture is retried first and nothing is flushed in the same step, so at most one
  // picture is handed off per step.
  if (parked_) {
    FrameItem item = std::move(*parked_);
    parked_.reset();
    hand_off(std::move(item));
    return;
  }
  if (!decoder_.cpu) return;
  auto spare = decode_buffer();
  auto drained = decoder_.cpu->flush(spare);
  keep_unused(std::move(spare));
  if (!drained) {
    idle_drain_warnings_.warn(log_net, "idle drain failed; requesting keyframe", kv("error", drained.error().text()));
    awaited_.clear();
    (void)queue_message(out_, proto::ClientMsg::RequestKeyframe{});
    return;
  }
  if (!*drained) return;
  const auto [geometry, frame_id] = take_awaited();
  if (frame_id) trace::stamp(trace::Stage::Decoded, *frame_id);
  hand_off(FrameItem{DecodedFrame{enlarge(std::move(**drained))}, geometry, frame_id});
}

// At most once per second of elapsed time: 45 frames and 1,500,000 payload bytes over 1.5 s report
// 30 fps, 8 Mbit/s and those frames' mean decode time.
void FramePath::statistics_tick(const std::string& label) {
  const auto now = clocks_.now();
  const float elapsed = std::chrono::duration<float>(now - stats_since_).count();
  if (elapsed < 1.0F) return;
  const float fps = static_cast<float>(frames_decoded_) / elapsed;
  const float mbps = static_cast<float>(payload_bytes_) * 8.0F / 1'000'000.0F / elapsed;
  const float decode_ms = frames_decoded_ == 0 ? 0.0F : decode_ms_sum_ / static_cast<float>(frames_decoded_);
  (void)events_.send(UiEvent::Stats{label, fps, mbps, decode_ms});
  frames_decoded_ = 0;
  decode_ms_sum_ = 0;
  payload_bytes_ = 0;
  stats_since_ = now;
}

// True only for a CPU decoder; the GPU tier answers false even after a redraw, since it needs no
// keyframe.
bool FramePath::set_zoom(std::uint32_t zoom) {
  if (zoom == zoom_) return false;
  zoom_ = zoom;
  if (!decoder_.on_gpu()) return true;  // CPU pictures are enlarged from the next keyframe on
  if (!apply_gpu_zoom()) return false;
  auto redrawn = decoder_.gpu->recombine_last_frame();
  if (!redrawn) {
    log_net.warn("could not change the output zoom", kv("error", redrawn.error().message()));
    return false;
  }
  log_net.info("decoder output zoom", kv("zoom", decoder_.gpu->output_zoom()));
  // Nothing comes back before the first picture; otherwise the redraw takes the last GPU picture's
  // geometry, or the current one if none was decoded yet.
  if (*redrawn) {
    hand_off(FrameItem{DecodedFrame{std::move(**redrawn)}, last_gpu_geometry_.value_or(current_geometry())});
  }
  return false;
}

void FramePath::replace_decoder(FrameDecoder decoder, const StreamGeometry& geometry) {
  decoder_ = std::move(decoder);
  geometry_ = geometry;
  effective_factor_ = 1;
  parked_.reset();
  awaited_.clear();
}

}  // namespace ovrin::net
