#pragma once
// What happens to each video frame: decode, acknowledgement, hand-off to the window
// without ever waiting, the picture parked when the window is behind, the drain of
// pictures a decoder holds when the stream goes quiet, and the statistics event.
// No I/O of its own: the session reads the payloads and runs the steps.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <ovrin-log/rate_limit.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-sw/pool.hpp>

#include "decode_tier.hpp"
#include "outgoing.hpp"
#include "ovrin-net/frames.hpp"
#include "ovrin-net/network_thread.hpp"

namespace ovrin::net {

using SteadyClock = std::chrono::steady_clock;

// The clocks the frame path reads, replaceable in tests.
struct FrameClocks {
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // Milliseconds since 1970, 0 before it.
  std::function<std::uint64_t()> wall_ms;
};
[[nodiscard]] std::uint64_t wall_clock_ms();

class FramePath {
 public:
  static constexpr auto kIdle = std::chrono::milliseconds(150);

  FramePath(FrameSender frames, EventSender events, OutgoingSender out, FrameDecoder decoder,
            StreamGeometry geometry, FrameClocks clocks = {}, sw::WorkerPool* workers = nullptr);

  // One VideoFrame whose payloads were read: decode, acknowledge, hand off.
  void on_video_frame(const proto::ServerMsg::VideoFrame& frame, std::span<const std::uint8_t> main,
                      std::optional<std::span<const std::uint8_t>> aux);
  // After every message that did not end the session: at most one Stats a second.
  void statistics_tick(const std::string& label);
  // Whether the idle step has work (a parked picture, or pictures held in the decoder).
  [[nodiscard]] bool idle_enabled() const;
  [[nodiscard]] SteadyClock::time_point idle_deadline() const { return idle_deadline_; }
  void idle_step();

  // A Zoom command; true when the CPU tier needs a keyframe for it. The GPU tier applies
  // it at once and hands the last picture over again at the new zoom.
  bool set_zoom(std::uint32_t zoom);
  // A later stream configuration of the same size and chroma mode.
  void update_geometry(const StreamGeometry& geometry) { geometry_ = geometry; }
  // A new decoder for a new size or chroma mode: the parked picture and the queued
  // geometries go with the old one.
  void replace_decoder(FrameDecoder decoder, const StreamGeometry& geometry);
  [[nodiscard]] const FrameDecoder& decoder() const { return decoder_; }

 private:
  [[nodiscard]] FrameGeometry current_geometry() const;
  // A frame the decoder took and has not handed back yet.
  struct Awaited {
    FrameGeometry geometry;
    std::uint64_t frame_id;
  };
  // The oldest awaited frame; the current geometry and no id when none is queued.
  [[nodiscard]] std::pair<FrameGeometry, std::optional<std::uint64_t>> take_awaited();
  void hand_off(FrameItem item);
  using Decoded = tl::expected<std::optional<DecodedFrame>, DecodeError>;
  [[nodiscard]] Decoded decode_on_cpu(std::span<const std::uint8_t> main,
                                      std::optional<std::span<const std::uint8_t>> aux);
  [[nodiscard]] Decoded decode_on_gpu(std::span<const std::uint8_t> main,
                                      std::optional<std::span<const std::uint8_t>> aux);
  // Brings the GPU decoder's output zoom to what the zoom allows for the stream, when
  // that changed; false when nothing was to be done.
  [[nodiscard]] bool apply_gpu_zoom();
  [[nodiscard]] PooledFrame enlarge(proto::BgraFrame picture);
  // The buffer a picture is decoded into: at zoom 1 a pooled one of the stream's size
  // (the picture is handed over as it is); enlarged pictures are written to the pool
  // instead, so their source needs none.
  [[nodiscard]] std::vector<std::uint8_t> decode_buffer();
  // A decode buffer no picture took goes back.
  void keep_unused(std::vector<std::uint8_t> buffer);

  FrameSender frames_;
  EventSender events_;
  OutgoingSender out_;
  FrameDecoder decoder_;
  StreamGeometry geometry_;
  FrameClocks clocks_;
  sw::WorkerPool& workers_;
  std::shared_ptr<FramePool> pool_ = FramePool::create();

  std::uint32_t zoom_ = 1;
  // The GPU decoder's output zoom as last asked for; a failed change is not retried.
  std::uint32_t effective_factor_ = 1;
  std::optional<FrameGeometry> last_gpu_geometry_;
  std::uint32_t frames_decoded_ = 0;
  float decode_ms_sum_ = 0;
  std::uint64_t payload_bytes_ = 0;
  SteadyClock::time_point stats_since_;
  SteadyClock::time_point idle_deadline_;
  std::optional<FrameItem> parked_;
  std::deque<Awaited> awaited_;
  bool first_frame_logged_ = false;
  // A server can make every frame fail: a few such warnings, then one a second.
  ovrin::log::RateLimit decode_error_warnings_;
  ovrin::log::RateLimit idle_drain_warnings_;
};

}  // namespace ovrin::net
