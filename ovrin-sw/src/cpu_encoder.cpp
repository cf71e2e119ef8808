/*
 * Encodes BGRA pictures into H.264 access units on the CPU with one encoder instance, or a main
 * and an aux instance for Dual420. encode_cpu_frame checks the buffer against the configured size
 * and converts it into I420 pictures kept on the encoder for reuse. encode_cpu_pictures then
 * stamps a timestamp from frame_counter and framerate and runs both instances side by side. A rate
 * change builds new instances from a fresh config and swaps them in only when all of them were
 * created.
 */
#include "ovrin-sw/cpu_encoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec_errors.hpp"
#include "log_targets.hpp"
#include "ovrin-sw/convert.hpp"
#include "ovrin-sw/pool.hpp"

namespace ovrin::sw {
namespace {

// Newly created instances held together, so a rate change can swap them in as one.
struct Instances {
  Openh264Encoder main;
  std::optional<Openh264Encoder> aux;
};

Result<Instances> new_instances(const EncoderConfig& config, bool dual) {
  auto main = new_openh264_encoder(config);
  if (!main) return tl::unexpected(main.error());
  if (!dual) return Instances{std::move(*main), std::nullopt};
  // A failing aux instance takes the main one with it.
  auto aux = new_openh264_encoder(config);
  if (!aux) return tl::unexpected(aux.error());
  return Instances{std::move(*main), std::move(*aux)};
}

// `picture`, made anew only when it is not of this size.
template <class Picture>
Picture& sized(Picture& picture, std::size_t width, std::size_t height) {
  // Same-size frames keep their buffers; only a size change reallocates.
  if (picture.width != width || picture.height != height) picture = Picture(width, height);
  return picture;
}

}  // namespace

Result<CpuEncoder> new_cpu_encoder(const EncoderConfig& config, bool dual) {
  auto instances = new_instances(config, dual);
  if (!instances) return tl::unexpected(instances.error());
  return CpuEncoder{
      .main = std::move(instances->main),
      .aux = std::move(instances->aux),
      .created_at = std::chrono::steady_clock::now(),
      .width = config.width,
      .height = config.height,
      .bitrate = config.bitrate,
      .framerate = config.framerate,
      .frame_counter = 0,
  };
}

Result<EncodedFrame> encode_cpu_pictures(CpuEncoder& encoder, const I420Planes& main, const I420Planes* aux,
                                         bool force_keyframe) {
  if (encoder.dual() != (aux != nullptr)) {
    return unsupported_error(encoder.dual() ? "a Dual420 encoder needs an aux picture"
                                            : "a Single420 encoder takes no aux picture");
  }
  // Milliseconds from the frame count, with framerate floored at 1: at 30 fps frame 1 gets 33 and
  // frame 45 gets 1500. The counter moves on even when encoding then fails.
  const std::uint64_t timestamp_ms =
      encoder.frame_counter * 1000 / std::max<std::uint64_t>(encoder.framerate, 1);
  ++encoder.frame_counter;

  if (force_keyframe) {
    // Both instances are asked, so a forced keyframe covers both streams.
    encoder.main.request_idr();
    if (encoder.aux) encoder.aux->request_idr();
  }

  // The two instances share nothing, so the aux picture is encoded beside the main one:
  // a Dual420 frame takes about as long as its slower half.
  std::optional<Result<EncodedPicture>> outputs[2];
  const auto encode_main = [&] { outputs[0].emplace(encoder.main.encode(main, timestamp_ms)); };
  if (encoder.aux) {
    run_side_by_side(shared_pool(), encode_main, [&] { outputs[1].emplace(encoder.aux->encode(*aux, timestamp_ms)); });
  } else {
    encode_main();
  }
  auto& main_picture = *outputs[0];
  // Main's error wins; the keyframe flag comes from main alone, and aux's error is returned only
  // after main succeeded.
  if (!main_picture) return tl::unexpected(main_picture.error());
  EncodedFrame frame{.main = std::move(main_picture->access_unit), .aux = std::nullopt,
                     .keyframe = main_picture->keyframe};
  if (encoder.aux) {
    auto& aux_picture = *outputs[1];
    if (!aux_picture) return tl::unexpected(aux_picture.error());
    frame.aux = std::move(aux_picture->access_unit);
  }
  return frame;
}

Result<EncodedFrame> encode_cpu_frame(CpuEncoder& encoder, std::span<const std::uint8_t> bgra, std::size_t stride,
                                      bool force_keyframe) {
  const std::size_t width = encoder.width, height = encoder.height;
  const std::size_t row_bytes = width * 4;
  // The last row needs no padding after it: a buffer may end where its pixels do.
  const std::size_t span = height == 0 ? 0 : stride * (height - 1) + row_bytes;
  // A stride below the row size would overlap rows, so it is rejected along with a short buffer.
  if (stride < row_bytes || bgra.size() < span) {
    return unsupported_error(fmt::format("a BGRA picture of {} bytes with rows {} bytes apart does not fit {}x{}",
                                         bgra.size(), stride, encoder.width, encoder.height));
  }
  if (!encoder.dual()) {
    auto& picture = sized(encoder.single_picture, width, height);
    bgra_to_i420(bgra, stride, width, height, picture);
    return encode_cpu_pictures(encoder, planes_of(picture), nullptr, force_keyframe);
  }
  auto& pair = encoder.dual_pictures;
  sized(pair.main, width, height);
  sized(pair.aux, width, height);
  // Fills the main and aux I420 pictures from the one BGRA input.
  bgra_to_i420_pair(bgra, stride, width, height, pair);
  const I420Planes aux = planes_of(pair.aux);
  return encode_cpu_pictures(encoder, planes_of(pair.main), &aux, force_keyframe);
}

Result<EncodedFrame> encode_cpu_frame(CpuEncoder& encoder, std::span<const std::uint8_t> bgra, bool force_keyframe) {
  const std::size_t row_bytes = std::size_t{encoder.width} * 4;
  // Packed rows only: the size must be exactly width x 4 x height, so 1920x1080 needs 8294400
  // bytes, no more.
  if (bgra.size() != row_bytes * encoder.height) {
    return unsupported_error(
        fmt::format("a BGRA picture of {} bytes does not fit {}x{}", bgra.size(), encoder.width, encoder.height));
  }
  return encode_cpu_frame(encoder, bgra, row_bytes, force_keyframe);
}

void set_cpu_encoder_rate(CpuEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate) {
  // Unchanged values keep the running instances; the comparison uses framerate before it is
  // floored to 1.
  if (bitrate == encoder.bitrate && framerate == encoder.framerate) return;
  const std::uint32_t new_framerate = std::max<std::uint32_t>(framerate, 1);
  const EncoderConfig config{.width = encoder.width, .height = encoder.height, .bitrate = bitrate,
                             .framerate = new_framerate, .vbv_ms = 0};
  auto instances = new_instances(config, encoder.dual());
  // On failure the old instances, bitrate and framerate stay and only a warning is logged.
  if (!instances) {
    log_sw.warn("could not re-create the encoder", ovrin::log::kv("error", instances.error().text()),
                ovrin::log::kv("bitrate", bitrate));
    return;
  }
  encoder.main = std::move(instances->main);
  encoder.aux = std::move(instances->aux);
  // frame_counter is kept, so later timestamps are the kept count over the new framerate.
  encoder.created_at = std::chrono::steady_clock::now();
  encoder.bitrate = bitrate;
  encoder.framerate = new_framerate;
}

void set_cpu_encoder_bitrate(CpuEncoder& encoder, std::uint32_t bitrate) {
  set_cpu_encoder_rate(encoder, bitrate, encoder.framerate);
}

}  // namespace ovrin::sw
