#pragma once
// The decode side of a connection: which tier it may use (decided once, before Hello),
// whether a stream's sizes are acceptable, which decoder a stream gets and how far a
// picture may be enlarged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <ovrin-proto/frames.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-sw/cpu_codec_error.hpp>
#include <tl/expected.hpp>

#include "gpu_tier.hpp"
#include "session_error.hpp"

namespace ovrin::net {

// The accepted sizes of one StreamConfig.
struct StreamGeometry {
  std::uint32_t width = 0;   // coded stream size
  std::uint32_t height = 0;
  std::uint32_t scale_milli = 0;
  std::uint32_t view_width = 0;
  std::uint32_t view_height = 0;
  std::uint32_t fps_cap = 0;
  proto::ChromaMode chroma = proto::ChromaMode::Single420;
  bool operator==(const StreamGeometry&) const = default;
};

// Even sides within 4096 x 4096; a view of 1..4096 per side and at least half the stream.
[[nodiscard]] tl::expected<StreamGeometry, SessionError> check_stream_geometry(
    const proto::ServerMsg::StreamConfig& config);

// The largest integer zoom for a picture: at most 7680 x 4320 pixels of area and 8192
// per side; a request of 0 answers 1.
[[nodiscard]] std::uint32_t clamp_output_zoom(std::uint32_t requested, std::uint32_t width, std::uint32_t height);

// The connection's GPU context, or none for the CPU tier (each fallback logged).
// `no_gpu_import` is the window's reason it cannot show GPU pictures, if any: then no
// GPU work is done at all.
[[nodiscard]] vk::SharedGpuContext choose_decode_context(proto::VideoTier video,
                                                         const std::optional<std::string>& no_gpu_import,
                                                         const GpuTier& tier);

// The CPU tier's decoder as the frame path uses it; `held` counts access units given in
// whose picture has not come out. A picture is converted into `spare` (which it then
// owns); without one `spare` is left as it was.
class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  [[nodiscard]] virtual sw::Result<std::optional<proto::BgraFrame>> decode(
      std::span<const std::uint8_t> main, std::optional<std::span<const std::uint8_t>> aux,
      std::vector<std::uint8_t>& spare) = 0;
  [[nodiscard]] virtual sw::Result<std::optional<proto::BgraFrame>> flush(std::vector<std::uint8_t>& spare) = 0;
  [[nodiscard]] virtual std::uint32_t held() const = 0;
};

// Why a picture did not come out of a stream's decoder, on the tier it runs on.
using DecodeError = std::variant<sw::CpuCodecError, vk::Error>;
// The decoder's own text: "openh264: ...", "vulkan: ...", "va-api: ...".
[[nodiscard]] std::string decode_error_text(const DecodeError& error);

// The decoder of one stream: exactly one of the two is set.
struct FrameDecoder {
  std::unique_ptr<PictureDecoder> cpu = nullptr;
  std::unique_ptr<GpuPictureDecoder> gpu = nullptr;
  [[nodiscard]] bool on_gpu() const { return gpu != nullptr; }
};

// The GPU decoder when a context is given and it can be built, else the CPU one. Dual
// for every chroma mode but Single420.
[[nodiscard]] tl::expected<FrameDecoder, SessionError> create_frame_decoder(const vk::SharedGpuContext& gpu,
                                                                           const GpuTier& tier,
                                                                           proto::ChromaMode chroma,
                                                                           std::uint32_t width, std::uint32_t height);

}  // namespace ovrin::net
