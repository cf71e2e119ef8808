/*
 * Decodes H.264 access units into BGRA frames on the CPU with one decoder instance, or a main and
 * an aux instance for Dual420. Each returned picture is checked against the width and height given
 * at creation and converted into the caller's spare buffer, which the frame takes over. pending
 * counts access units fed in whose picture has not yet come out. A flush takes at most one held
 * picture per instance and drops the rest.
 */
#include "ovrin-sw/cpu_decoder.hpp"

#include "codec_errors.hpp"
#include "decoded_size.hpp"
#include "ovrin-sw/convert.hpp"
#include "ovrin-sw/pool.hpp"

namespace ovrin::sw {
namespace {

using ovrin::proto::BgraFrame;

// Decoded sizes are compared to this after rounding down to even.
EvenSize announced_size(const CpuDecoder& decoder) { return {decoder.width, decoder.height}; }

// A BGRA picture of `size` in the caller's spare buffer, which the frame takes over.
BgraFrame frame_in(std::vector<std::uint8_t>& spare, EvenSize size) {
  // Widened to size_t before multiplying so large sizes don't wrap in 32 bits; 1920x1080 gives
  // 8294400 bytes.
  spare.resize(std::size_t{size.width} * size.height * 4);
  // The frame owns the storage now; the caller's vector is left moved-from.
  return BgraFrame{std::move(spare), size.width, size.height};
}

Result<BgraFrame> convert_single(const I420Planes& picture, EvenSize announced, std::vector<std::uint8_t>& spare) {
  // Converts only the even size: a decoded 1921x1081 against an announced 1920x1080 fills
  // 1920x1080, dropping the odd last row and column.
  auto size = check_decoded_size(picture.width, picture.height, announced);
  if (!size) return tl::unexpected(size.error());
  BgraFrame frame = frame_in(spare, *size);
  i420_to_bgra(picture.y, picture.y_stride, picture.u, picture.chroma_stride, picture.v, picture.chroma_stride,
               size->width, size->height, frame.data);
  return frame;
}

Result<BgraFrame> convert_dual(const I420Planes& main, const I420Planes& aux, EvenSize announced,
                               std::vector<std::uint8_t>& spare) {
  auto main_size = check_decoded_size(main.width, main.height, announced);
  if (!main_size) return tl::unexpected(main_size.error());
  auto aux_size = check_decoded_size(aux.width, aux.height, announced);
  if (!aux_size) return tl::unexpected(aux_size.error());
  if (main_size->width != aux_size->width || main_size->height != aux_size->height) {
    return unsupported_error("main and aux stream sizes differ");
  }
  BgraFrame frame = frame_in(spare, *main_size);
  dual420_to_bgra(main, aux, main_size->width, main_size->height, frame.data);
  return frame;
}

void picture_came_out(CpuDecoder& decoder) {
  // Stops at zero, so a picture that comes out with nothing counted leaves pending at 0.
  if (decoder.pending > 0) --decoder.pending;
}

}  // namespace

Result<CpuDecoder> new_cpu_decoder(bool dual, std::uint32_t width, std::uint32_t height) {
  // Main is created first; if the aux one then fails, the error is returned and the main instance
  // is dropped with it.
  auto main = new_openh264_decoder();
  if (!main) return tl::unexpected(main.error());
  std::optional<Openh264Decoder> aux;
  if (dual) {
    auto second = new_openh264_decoder();
    if (!second) return tl::unexpected(second.error());
    aux = std::move(*second);
  }
  return CpuDecoder{.main = std::move(*main), .aux = std::move(aux), .width = width, .height = height, .pending = 0};
}

Result<std::optional<BgraFrame>> decode_cpu_frame(CpuDecoder& decoder, std::span<const std::uint8_t> main,
                                                  std::optional<std::span<const std::uint8_t>> aux) {
  // A new buffer per call; the overload below lets a caller reuse one.
  std::vector<std::uint8_t> fresh;
  return decode_cpu_frame(decoder, main, aux, fresh);
}

Result<std::optional<BgraFrame>> decode_cpu_frame(CpuDecoder& decoder, std::span<const std::uint8_t> main,
                                                  std::optional<std::span<const std::uint8_t>> aux,
                                                  std::vector<std::uint8_t>& spare) {
  // Counted before decoding and capped at UINT32_MAX, so an access unit that errors or is held
  // back still adds one.
  if (decoder.pending < UINT32_MAX) ++decoder.pending;

  if (!decoder.aux) {
    auto main_picture = decoder.main.decode(main);
    if (!main_picture) return tl::unexpected(main_picture.error());
    // The instance held the picture back; pending keeps this access unit's count until a later
    // call or flush emits a frame.
    if (!*main_picture) return std::nullopt;
    auto frame = convert_single(**main_picture, announced_size(decoder), spare);
    if (!frame) return tl::unexpected(frame.error());
    picture_came_out(decoder);
    return std::move(*frame);
  }

  // The two instances share nothing, so the aux access unit is decoded beside the main
  // one; a failing main stream is still the failure reported.
  Result<std::optional<I420Planes>> main_picture = std::nullopt;
  Result<std::optional<I420Planes>> aux_picture = std::nullopt;
  // Both decodes run through the shared pool; their results are read only after this call returns.
  run_side_by_side(
      shared_pool(), [&] { main_picture = decoder.main.decode(main); },
      [&] { aux_picture = decoder.aux->decode(aux.value_or(std::span<const std::uint8_t>{})); });
  if (!main_picture) return tl::unexpected(main_picture.error());
  if (!aux_picture) return tl::unexpected(aux_picture.error());
  // Both instances held back their pictures: no frame, and pending stays raised.
  if (!*main_picture && !*aux_picture) return std::nullopt;
  // Exactly one instance produced a picture; that picture is discarded with the error.
  if (!*main_picture || !*aux_picture) return unsupported_error("main and aux streams fell out of step");
  auto frame = convert_dual(**main_picture, **aux_picture, announced_size(decoder), spare);
  if (!frame) return tl::unexpected(frame.error());
  picture_came_out(decoder);
  return std::move(*frame);
}

namespace {

// Takes out the first picture `instance` still holds, if any.
Result<std::optional<I420Planes>> first_held_picture(Openh264Decoder& instance) {
  auto held = instance.pictures_held();
  if (!held) return tl::unexpected(held.error());
  if (*held == 0) return std::nullopt;
  return instance.take_held_picture();
}

// Takes and discards at most the queried count of pictures, stopping early if the instance hands
// back none; the first error ends the loop.
Result<void> drop_held_pictures(Openh264Decoder& instance) {
  auto held = instance.pictures_held();
  if (!held) return tl::unexpected(held.error());
  for (std::uint32_t i = 0; i < *held; ++i) {
    auto dropped = instance.take_held_picture();
    if (!dropped) return tl::unexpected(dropped.error());
    if (!*dropped) break;
  }
  return {};
}

Result<std::optional<BgraFrame>> flush_once(CpuDecoder& decoder, std::vector<std::uint8_t>& spare) {
  auto main_picture = first_held_picture(decoder.main);
  if (!main_picture) return tl::unexpected(main_picture.error());
  std::optional<I420Planes> aux_picture;
  if (decoder.aux) {
    auto taken = first_held_picture(*decoder.aux);
    if (!taken) return tl::unexpected(taken.error());
    aux_picture = *taken;
  }

  // Convert before taking out more: a later picture may reuse the first one's buffers.
  Result<std::optional<BgraFrame>> result = std::nullopt;
  // A frame is made only when every active instance gave a picture; otherwise the result stays
  // empty and any picture taken is lost.
  if (!decoder.aux && *main_picture) {
    auto frame = convert_single(**main_picture, announced_size(decoder), spare);
    result = frame ? Result<std::optional<BgraFrame>>(std::move(*frame)) : tl::unexpected(frame.error());
  } else if (decoder.aux && *main_picture && aux_picture) {
    auto frame = convert_dual(**main_picture, *aux_picture, announced_size(decoder), spare);
    result = frame ? Result<std::optional<BgraFrame>>(std::move(*frame)) : tl::unexpected(frame.error());
  }

  // Both instances are drained after conversion, and a draining error replaces whatever was
  // converted, a frame included.
  if (auto dropped = drop_held_pictures(decoder.main); !dropped) return tl::unexpected(dropped.error());
  if (decoder.aux) {
    if (auto dropped = drop_held_pictures(*decoder.aux); !dropped) return tl::unexpected(dropped.error());
  }
  return result;
}

}  // namespace

Result<std::optional<BgraFrame>> flush_cpu_decoder(CpuDecoder& decoder) {
  std::vector<std::uint8_t> fresh;
  return flush_cpu_decoder(decoder, fresh);
}

Result<std::optional<BgraFrame>> flush_cpu_decoder(CpuDecoder& decoder, std::vector<std::uint8_t>& spare) {
  auto result = flush_once(decoder, spare);
  // A frame lowers pending by one, like a decode; an empty result or an error sets it to zero.
  if (result && *result) {
    picture_came_out(decoder);
  } else {
    decoder.pending = 0;
  }
  return result;
}

}  // namespace ovrin::sw
