/*
 * Turns a leased captured frame into an encoded frame through whichever tier's encoder the session
 * holds, and builds or reshapes that encoder. StreamEncoder keeps a variant of a GPU or CPU
 * encoder and dispatches each call to it with std::visit. The GPU path hands over the frame's
 * dmabuf via dmabuf_picture. The CPU path maps or reads the picture, scales it to the stream size
 * and encodes it, recycling read memory through spare_picture_.
 */
#include "video/stream_encoder.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <hypr-capture/read.hpp>
#include <ovrin-proto/scale.hpp>

#include "overloaded.hpp"
#include "video/cpu_video_encoder.hpp"
#include "video/tier_fallback.hpp"

namespace ovrin::server {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

tl::expected<video::EncodedFrame, Failure> encode_failure(const video::EncoderError& error) {
  return tl::unexpected(Failure::caused_by(error).context("encode a frame"));
}

// A mapped wl_shm buffer is converted where it lies. Any other capture is read upright
// into `spare`, the previous picture's memory, which keeps the picture's memory for the
// next one.
tl::expected<video::EncodedFrame, Failure> encode_on_cpu(video::VideoEncoder& encoder,
                                                         const hypr::capture::FrameLease& lease, video::Size stream,
                                                         bool force_keyframe, std::vector<std::uint8_t>& spare,
                                                         std::optional<std::uint64_t>* read_us) {
  // The clock starts before mapping or reading, so read_us excludes scaling and encoding.
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<hypr::capture::MappedPicture> picture = hypr::capture::mapped_picture(lease);
  std::optional<hypr::capture::BgraFrame> read;
  // Without a mapping the frame is read upright into the recycled buffer. The picture is then
  // described over that copy with a packed stride of width x 4 bytes.
  if (!picture) {
    auto upright = hypr::capture::read_frame_upright(lease, std::move(spare));
    if (!upright) return tl::unexpected(Failure::caused_by(upright.error()).context("read the captured frame"));
    read = std::move(*upright);
    picture = hypr::capture::MappedPicture{read->data, read->width, read->height, std::size_t{read->width} * 4};
  }
  // A failed read returns before this line, leaving read_us untouched.
  if (read_us) *read_us = static_cast<std::uint64_t>(Micros(std::chrono::steady_clock::now() - t0).count());

  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> pixels = picture->bytes;
  std::size_t stride = picture->stride;
  // For example, a 1920 x 1080 picture for a 960 x 540 stream is area-scaled into `scaled` with
  // stride 960 x 4 = 3840. `scaled` has to live until the encode returns because `pixels` points
  // into it.
  if (picture->width != stream.width || picture->height != stream.height) {
    scaled = proto::scale_bgra_area(pixels, stride, picture->width, picture->height, stream.width, stream.height);
    pixels = scaled;
    stride = std::size_t{stream.width} * 4;
  }
  auto encoded = encoder.encode(pixels, stride, force_keyframe);
  // The read memory returns to `spare` before the error check, so the next frame reuses it even
  // when this encode failed.
  if (read) spare = std::move(read->data);
  if (!encoded) return encode_failure(encoded.error());
  return std::move(*encoded);
}

// No stream size is passed here; the GPU encoder gets the captured dmabuf and the lease's
// transform.
tl::expected<video::EncodedFrame, Failure> encode_on_gpu(GpuVideoEncoder& encoder,
                                                         const hypr::capture::FrameLease& lease, bool force_keyframe) {
  auto picture = dmabuf_picture(lease);
  if (!picture) return tl::unexpected(std::move(picture.error()));
  auto encoded = encoder.encode(*picture, force_keyframe);
  if (!encoded) return encode_failure(encoded.error());
  return std::move(*encoded);
}

}  // namespace

// Only the first plane's offset and stride are copied, and a buffer without planes leaves them at
// their defaults. The fd is taken with get(), so the lease keeps owning it.
tl::expected<DmabufPicture, Failure> dmabuf_picture(const hypr::capture::FrameLease& lease) {
  const auto& buffer = lease.buffer();
  if (!is_dmabuf(lease)) {
    return tl::unexpected(Failure(kGpuNeedsDmabuf));
  }
  if (!vk::capture_format(buffer.fourcc)) {
    return tl::unexpected(Failure(fmt::format("capture fourcc {:#x} is not a DRM format", buffer.fourcc)));
  }
  DmabufPicture picture;
  picture.identity = capture_buffer_identity(buffer.slot, buffer.generation);
  picture.dmabuf.fd = buffer.fd.get();
  picture.dmabuf.fourcc = buffer.fourcc;
  picture.dmabuf.modifier = buffer.modifier;
  picture.dmabuf.width = buffer.width;
  picture.dmabuf.height = buffer.height;
  if (!buffer.planes.empty()) {
    picture.dmabuf.offset = buffer.planes.front().offset;
    picture.dmabuf.stride = buffer.planes.front().stride;
  }
  picture.transform = lease.transform();
  return picture;
}

video::Chroma StreamEncoder::chroma() const {
  return std::visit([](const auto& encoder) { return encoder->chroma(); }, encoder_);
}

tl::expected<video::EncodedFrame, Failure> StreamEncoder::encode(const hypr::capture::FrameLease& lease,
                                                                  video::Size stream, bool force_keyframe,
                                                                  std::optional<std::uint64_t>* read_us) {
  return std::visit(Overloaded{[&](Gpu& gpu) { return encode_on_gpu(*gpu, lease, force_keyframe); },
                               [&](Cpu& cpu) {
                                 return encode_on_cpu(*cpu, lease, stream, force_keyframe, spare_picture_, read_us);
                               }},
                    encoder_);
}

void StreamEncoder::set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms,
                             std::chrono::steady_clock::time_point now) {
  std::visit(Overloaded{[&](Gpu& gpu) { gpu->set_rate(bitrate, framerate, vbv_ms); },
                        [&](Cpu& cpu) { cpu->set_rate(bitrate, framerate, vbv_ms, now); }},
             encoder_);
}

// The new encoder belongs to the visited alternative's tier, and its StreamEncoder starts with an
// empty spare picture.
video::EncoderResult<StreamEncoder> StreamEncoder::reshaped(const video::EncoderConfig& config,
                                                            video::Chroma chroma) const {
  return std::visit(
      [&](const auto& encoder) -> video::EncoderResult<StreamEncoder> {
        auto next = encoder->reshaped(config, chroma);
        if (!next) return tl::unexpected(std::move(next.error()));
        return StreamEncoder(std::move(*next));
      },
      encoder_);
}

// When `gpu` is set, a GPU refusal is returned without trying open_cpu.
video::EncoderResult<StreamEncoder> create_stream_encoder(const SharedGpu& gpu, const video::EncoderConfig& config,
                                                          video::Chroma chroma, const CpuEncoderOpener& open_cpu) {
  if (gpu) {
    auto encoder = gpu->new_encoder(config, chroma);
    if (!encoder) return tl::unexpected(std::move(encoder.error()));
    return StreamEncoder(std::move(*encoder));
  }
  auto encoder = open_cpu(config, chroma);
  if (!encoder) return tl::unexpected(std::move(encoder.error()));
  return StreamEncoder(std::move(*encoder));
}

}  // namespace ovrin::server
