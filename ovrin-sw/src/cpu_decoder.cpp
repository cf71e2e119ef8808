#include "ovrin-sw/cpu_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "codec_errors.hpp"
#include "decoded_size.hpp"
#include "ovrin-proto/dual420.hpp"
#include "ovrin-sw/convert.hpp"

namespace ovrin::sw {
namespace {

using ovrin::proto::BgraFrame;
using ovrin::proto::Nv12Frame;

EvenSize announced_size(const CpuDecoder& decoder) { return {decoder.width, decoder.height}; }

Result<BgraFrame> convert_single(const I420Planes& picture, EvenSize announced) {
  auto size = check_decoded_size(picture.width, picture.height, announced);
  if (!size) return tl::unexpected(size.error());
  auto bgra = i420_to_bgra(picture.y, picture.y_stride, picture.u, picture.chroma_stride, picture.v,
                           picture.chroma_stride, size->width, size->height);
  return BgraFrame{std::move(bgra), size->width, size->height};
}

// Copies the top-left `size` of a decoded picture into an NV12 frame, interleaving U and V.
Nv12Frame to_nv12(const I420Planes& picture, EvenSize size) {
  Nv12Frame out(size.width, size.height);
  for (std::size_t r = 0; r < size.height; ++r) {
    std::memcpy(out.y.data() + r * size.width, picture.y.data() + r * picture.y_stride, size.width);
  }
  const std::size_t chroma_width = size.width / 2;
  for (std::size_t r = 0; r < size.height / 2; ++r) {
    const std::uint8_t* u = picture.u.data() + r * picture.chroma_stride;
    const std::uint8_t* v = picture.v.data() + r * picture.chroma_stride;
    std::uint8_t* uv = out.uv.data() + r * size.width;
    for (std::size_t c = 0; c < chroma_width; ++c) {
      uv[2 * c] = u[c];
      uv[2 * c + 1] = v[c];
    }
  }
  return out;
}

Result<BgraFrame> convert_dual(const I420Planes& main, const I420Planes& aux, EvenSize announced) {
  auto main_size = check_decoded_size(main.width, main.height, announced);
  if (!main_size) return tl::unexpected(main_size.error());
  auto aux_size = check_decoded_size(aux.width, aux.height, announced);
  if (!aux_size) return tl::unexpected(aux_size.error());
  const Nv12Frame main_nv12 = to_nv12(main, *main_size);
  const Nv12Frame aux_nv12 = to_nv12(aux, *aux_size);
  if (main_nv12.width != aux_nv12.width || main_nv12.height != aux_nv12.height) {
    return unsupported_error("main and aux stream sizes differ");
  }
  auto bgra = yuv444_to_bgra(ovrin::proto::recombine_dual420(main_nv12, aux_nv12));
  return BgraFrame{std::move(bgra), main_size->width, main_size->height};
}

void picture_came_out(CpuDecoder& decoder) {
  if (decoder.pending > 0) --decoder.pending;
}

}  // namespace

Result<CpuDecoder> new_cpu_decoder(bool dual, std::uint32_t width, std::uint32_t height) {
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
  if (decoder.pending < UINT32_MAX) ++decoder.pending;

  auto main_picture = decoder.main.decode(main);
  if (!main_picture) return tl::unexpected(main_picture.error());

  if (!decoder.aux) {
    if (!*main_picture) return std::nullopt;
    auto frame = convert_single(**main_picture, announced_size(decoder));
    if (!frame) return tl::unexpected(frame.error());
    picture_came_out(decoder);
    return std::move(*frame);
  }

  auto aux_picture = decoder.aux->decode(aux.value_or(std::span<const std::uint8_t>{}));
  if (!aux_picture) return tl::unexpected(aux_picture.error());
  if (!*main_picture && !*aux_picture) return std::nullopt;
  if (!*main_picture || !*aux_picture) return unsupported_error("main and aux streams fell out of step");
  auto frame = convert_dual(**main_picture, **aux_picture, announced_size(decoder));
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

Result<std::optional<BgraFrame>> flush_once(CpuDecoder& decoder) {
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
  if (!decoder.aux && *main_picture) {
    auto frame = convert_single(**main_picture, announced_size(decoder));
    result = frame ? Result<std::optional<BgraFrame>>(std::move(*frame)) : tl::unexpected(frame.error());
  } else if (decoder.aux && *main_picture && aux_picture) {
    auto frame = convert_dual(**main_picture, *aux_picture, announced_size(decoder));
    result = frame ? Result<std::optional<BgraFrame>>(std::move(*frame)) : tl::unexpected(frame.error());
  }

  if (auto dropped = drop_held_pictures(decoder.main); !dropped) return tl::unexpected(dropped.error());
  if (decoder.aux) {
    if (auto dropped = drop_held_pictures(*decoder.aux); !dropped) return tl::unexpected(dropped.error());
  }
  return result;
}

}  // namespace

Result<std::optional<BgraFrame>> flush_cpu_decoder(CpuDecoder& decoder) {
  auto result = flush_once(decoder);
  if (result && *result) {
    picture_came_out(decoder);
  } else {
    decoder.pending = 0;
  }
  return result;
}

}  // namespace ovrin::sw
