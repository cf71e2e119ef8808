#pragma once
// The session's encoder: the GPU tier's, fed captured dmabufs, or the CPU tier's, fed
// pictures read into memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <hypr-capture/lease.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <ovrin-video/video_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "video/cpu_video_encoder.hpp"
#include "video/gpu_video.hpp"

namespace ovrin::server {

inline constexpr const char* kGpuNeedsDmabuf =
    "the GPU tier needs dmabuf capture, but capture fell back to wl_shm (no linear dmabuf, no dmabuf global or no "
    "render node); run with --video cpu";

class StreamEncoder {
 public:
  using Gpu = std::unique_ptr<GpuVideoEncoder>;
  using Cpu = std::unique_ptr<video::VideoEncoder>;

  explicit StreamEncoder(Gpu encoder) : encoder_(std::move(encoder)) {}
  explicit StreamEncoder(Cpu encoder) : encoder_(std::move(encoder)) {}

  [[nodiscard]] proto::VideoTier tier() const {
    return std::holds_alternative<Gpu>(encoder_) ? proto::VideoTier::Gpu : proto::VideoTier::Cpu;
  }
  [[nodiscard]] video::Chroma chroma() const;

  // One captured frame at the stream size: the dmabuf handed to the GPU, or on the CPU the
  // picture where it lies (a mapped wl_shm buffer) or read upright, scaled to `stream`
  // when its size differs, and encoded. Given `read_us`, the CPU tier puts there how long
  // it took to get the picture, once it has it.
  [[nodiscard]] tl::expected<video::EncodedFrame, Failure> encode(const hypr::capture::FrameLease& lease,
                                                                  video::Size stream, bool force_keyframe,
                                                                  std::optional<std::uint64_t>* read_us = nullptr);
  // The rate for the next pictures; a GPU encoder applies it with its next picture, the
  // CPU tier rebuilds its encoder when that is worth it.
  void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms,
                std::chrono::steady_clock::time_point now);
  // A new encoder of the same tier (the GPU one on the same GPU); this one stays usable.
  [[nodiscard]] video::EncoderResult<StreamEncoder> reshaped(const video::EncoderConfig& config,
                                                             video::Chroma chroma) const;

 private:
  std::variant<Gpu, Cpu> encoder_;
  // The last CPU picture's memory, read into by the next capture.
  std::vector<std::uint8_t> spare_picture_;
};

// Opens the CPU tier's encoder for a stream: OpenH264 (open_cpu_encoder) in the program,
// a stand-in in tests.
using CpuEncoderOpener = std::function<video::EncoderResult<std::unique_ptr<video::VideoEncoder>>(
    const video::EncoderConfig& config, video::Chroma chroma)>;

// A GPU encoder on `gpu`, else a CPU encoder from `open_cpu`.
[[nodiscard]] video::EncoderResult<StreamEncoder> create_stream_encoder(const SharedGpu& gpu,
                                                                        const video::EncoderConfig& config,
                                                                        video::Chroma chroma,
                                                                        const CpuEncoderOpener& open_cpu = open_cpu_encoder);

// What the GPU encoder is handed for a captured frame: `kGpuNeedsDmabuf` for a buffer in
// memory, "capture fourcc {:#x} is not a DRM format" for a format the GPU cannot import.
[[nodiscard]] tl::expected<DmabufPicture, Failure> dmabuf_picture(const hypr::capture::FrameLease& lease);

}  // namespace ovrin::server
