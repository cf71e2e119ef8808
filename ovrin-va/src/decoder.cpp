/*
 * Decodes H.264 access units on VA-API. Each unit is split into NAL units: a new SPS reopens the
 * stream (DPB state, a surface pool and a context), a PPS is stored under its id together with its
 * bytes, and each slice header is parsed against them. Once the whole unit is read, its slices go
 * to the driver as one picture: picture parameters and the IQ matrix, then parameters and data for
 * each slice. The DPB is advanced only after rendering succeeds. VaDecoder carries the state
 * between calls: the stream, the last SPS bytes, the last output surface and a generation counter.
 */
#include "ovrin-va/decoder.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>

#include "ovrin-va/decoder_params.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "ovrin-va/surface.hpp"
#include "h264/unescape.hpp"
#include "picture_buffers.hpp"

namespace ovrin::va {
namespace {

const log::Target log_decoder{"ovrin_va::decoder"};

// Used in place of a maximum size the driver does not report.
constexpr std::uint32_t default_limit = 4096;
// A fixed bound on coded width and height that holds whatever the driver allows; exceeding it
// counts as a size mismatch, not as Unsupported.
constexpr std::uint32_t largest_coded_side = 4096;

// The four-iterator std::equal also compares lengths.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// pic_parameter_set_id, the third element of every slice header. Three Exp-Golomb codes
// fit in 24 bytes, so only the unit's start is unescaped.
Result<std::uint32_t> slice_pps_id(std::span<const std::uint8_t> nal) {
  // Up to 32 escaped bytes after the NAL header byte are unescaped into `start`; the returned
  // length is how many bytes were written.
  std::array<std::uint8_t, 32> start{};
  const std::size_t length =
      unescape_rbsp_into(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, start.size())), start);
  BitReader reader{std::span<const std::uint8_t>(start.data(), length)};
  // Skips first_mb_in_slice and slice_type.
  for (int skipped = 0; skipped < 2; ++skipped) {
    if (auto value = reader.read_ue(); !value) return tl::unexpected(value.error());
  }
  return reader.read_ue();
}

struct SliceUnit {
  SliceHeader header;
  std::span<const std::uint8_t> data;  // the whole NAL unit
};

// Drops the stream, then opens one for `sps` when its size fits; without one on failure.
Result<void> open_stream(VaDecoder& decoder, const Sps& sps, std::span<const std::uint8_t> sps_bytes) {
  // Cleared before any check, so a failure leaves no stream and an empty last_sps; the same SPS
  // arriving again is then parsed again instead of being skipped.
  decoder.last_sps.clear();
  decoder.stream.reset();
  decoder.last_output.reset();

  // Macroblocks are 16 pixels, so pic_width_in_mbs_minus1 = 119 gives 1920.
  const std::uint32_t coded_width = (sps.pic_width_in_mbs_minus1 + 1) * 16;
  const std::uint32_t coded_height = (sps.pic_height_in_map_units_minus1 + 1) * 16;
  const FrameCropping crop = sps.frame_cropping.value_or(FrameCropping{});
  // Each crop unit removes 2 pixels per offset, and the cut is summed in 64 bits so huge offsets
  // cannot wrap. Coded height 1088 with bottom offset 4 gives 1088 - 8 = 1080; a cut of the whole
  // side or more gives 0, which is then refused.
  const auto cropped = [](std::uint32_t side, std::uint32_t a, std::uint32_t b) {
    const std::uint64_t cut = 2 * (std::uint64_t{a} + b);
    return cut >= side ? 0u : static_cast<std::uint32_t>(side - cut);
  };
  const std::uint32_t width = cropped(coded_width, crop.frame_crop_left_offset, crop.frame_crop_right_offset);
  const std::uint32_t height = cropped(coded_height, crop.frame_crop_top_offset, crop.frame_crop_bottom_offset);
  // The cropped size must equal the size announced at creation exactly.
  if (width == 0 || height == 0 || width != decoder.announced_width || height != decoder.announced_height ||
      coded_width > largest_coded_side || coded_height > largest_coded_side) {
    return tl::unexpected(VaError{VaError::StreamSize{
        fmt::format("picture {}x{} (coded {}x{}) does not match the announced {}x{}", width, height, coded_width,
                    coded_height, decoder.announced_width, decoder.announced_height)}});
  }
  // A stream over the driver's reported limit is Unsupported rather than a size error.
  if (coded_width > decoder.limit_width || coded_height > decoder.limit_height) {
    return unsupported(fmt::format("stream size {}x{} exceeds the decoder limit {}x{}", coded_width, coded_height,
                                   decoder.limit_width, decoder.limit_height));
  }

  DecoderStream stream;
  stream.sps = sps;
  stream.dpb = new_dpb_state(sps);
  const std::size_t slots = stream.dpb.slots.size();
  // One more surface than the DPB has slots.
  auto surfaces = create_va_surfaces(decoder.display, static_cast<std::uint32_t>(slots + 1), coded_width, coded_height);
  if (!surfaces) return tl::unexpected(surfaces.error());
  stream.surfaces = std::move(*surfaces);
  // Pointers into stream.surfaces; that vector is not resized afterwards, so they stay valid for
  // create_va_context.
  std::vector<const VaSurface*> targets;
  for (const VaSurface& surface : stream.surfaces) {
    targets.push_back(&surface);
    stream.surface_ids.push_back(surface.id());
  }
  auto context = create_va_context(decoder.config, coded_width, coded_height, targets);
  if (!context) return tl::unexpected(context.error());
  stream.context = std::move(*context);
  log_decoder.info("va-api decoder stream opened", log::kv("coded", fmt::format("{}x{}", coded_width, coded_height)),
                   log::kv("dpb_slots", slots));

  decoder.stream = std::move(stream);
  // Bumped only when a stream opens successfully, so it changes exactly when the surface set
  // returned by va_decoder_surfaces changes.
  ++decoder.stream_generation;
  // Recorded only after success; decode_va_access_unit compares against it to skip a repeated SPS.
  decoder.last_sps.assign(sps_bytes.begin(), sps_bytes.end());
  return {};
}

Result<void> take_pps(DecoderStream* stream, std::span<const std::uint8_t> nal) {
  // With no stream, parse_pps gets no SPS; its error is passed on, and a successful parse is
  // dropped without being stored.
  if (stream == nullptr) return parse_pps(nal, nullptr).map([](const Pps&) {});  // refused: no SPS
  // A PPS byte-identical to any stored one, under any id, is accepted without parsing again.
  const bool known = std::any_of(stream->pps.begin(), stream->pps.end(),
                                 [&](const auto& entry) { return same_bytes(entry.second.bytes, nal); });
  if (known) return {};
  auto pps = parse_pps(nal, &stream->sps);
  if (!pps) return tl::unexpected(pps.error());
  // The PPS must name the SPS the current stream was opened with.
  if (pps->seq_parameter_set_id != stream->sps.seq_parameter_set_id) {
    return bitstream_error("PPS refers to an unknown SPS");
  }
  // A new PPS with an id already stored replaces the old entry.
  StoredPps& stored = stream->pps[pps->pic_parameter_set_id];
  stored.bytes.assign(nal.begin(), nal.end());
  stored.pps = std::move(*pps);
  return {};
}

Result<SliceHeader> parse_slice(const DecoderStream& stream, std::span<const std::uint8_t> nal, const Pps** pps) {
  auto id = slice_pps_id(nal);
  if (!id) return tl::unexpected(id.error());
  // Ids above 255 cannot be keys of the uint8_t-keyed map, so they count as missing.
  const auto found = *id > 255 ? stream.pps.end() : stream.pps.find(static_cast<std::uint8_t>(*id));
  if (found == stream.pps.end()) return bitstream_error("slice names a missing PPS");
  *pps = &found->second.pps;
  // The full header is parsed again from the start, now that its PPS is known.
  return parse_slice_header(nal, stream.sps, found->second.pps);
}

Result<std::size_t> decode_picture(VaDecoder& decoder, DecoderStream& stream, const std::vector<SliceUnit>& slices,
                                   const Pps& pps) {
  // A B slice anywhere would go out without its second list and decode wrongly unnoticed.
  if (std::any_of(slices.begin(), slices.end(), [](const SliceUnit& s) { return s.header.slice_type == slice_type_b; })) {
    return bitstream_error("B slices are not supported");
  }
  // The first slice's header decides the DPB step and the picture parameters for the whole
  // picture.
  const SliceHeader& first = slices.front().header;
  auto picture = begin_dpb_picture(stream.dpb, stream.sps, first);
  if (!picture) return tl::unexpected(picture.error());
  auto matrix = decode_iq_matrix(stream.sps, pps);
  if (!matrix) return tl::unexpected(matrix.error());

  // Room for the picture parameters and IQ matrix, plus one parameter buffer and one data buffer
  // per slice.
  PictureBuffers buffers(stream.context, 2 + 2 * slices.size());
  if (!buffers.param(VAPictureParameterBufferType,
                     decode_picture_params(stream.sps, pps, first, *picture, stream.surface_ids)) ||
      !buffers.param(VAIQMatrixBufferType, *matrix)) {
    return tl::unexpected(buffers.take_error());
  }
  for (const SliceUnit& slice : slices) {
    // Built per slice, since each slice header can carry its own active count and list
    // modifications.
    auto list0 = ref_pic_list0(picture->candidates, slice.header, stream.dpb.log2_max_frame_num);
    if (!list0) return tl::unexpected(list0.error());
    if (!buffers.param(VASliceParameterBufferType,
                       decode_slice_params(slice.header, slice.data.size(), *list0, stream.surface_ids)) ||
        !buffers.data(VASliceDataBufferType, slice.data)) {
      return tl::unexpected(buffers.take_error());
    }
  }
  if (auto rendered = render_va_picture(stream.context, stream.surfaces[picture->target], buffers.list()); !rendered) {
    // The surface may hold part of this picture now.
    if (decoder.last_output == picture->target) decoder.last_output.reset();
    return tl::unexpected(rendered.error());
  }
  // The DPB changes only after a successful render, and last_output is set only then.
  finish_dpb_picture(stream.dpb, first, *picture);
  decoder.last_output = picture->target;
  return picture->target;
}

}  // namespace

Result<VaDecoder> new_va_decoder(SharedVaDisplay display, const Caps& caps, std::uint32_t width, std::uint32_t height) {
  if (auto ok = can_decode(caps); !ok) return tl::unexpected(ok.error());
  // Decoding is configured for 4:2:0 render targets only.
  auto config = create_va_config(display, VAProfileH264High, VAEntrypointVLD, {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420}});
  if (!config) return tl::unexpected(config.error());
  VaDecoder decoder;
  decoder.config = std::move(*config);
  decoder.announced_width = width;
  decoder.announced_height = height;
  // A reported maximum of 0 is treated as unknown and replaced by default_limit.
  decoder.limit_width = caps.decode_max_width == 0 ? default_limit : caps.decode_max_width;
  decoder.limit_height = caps.decode_max_height == 0 ? default_limit : caps.decode_max_height;
  decoder.display = std::move(display);
  return decoder;
}

// Returns the index into the stream's surfaces of the decoded picture, or an empty optional when
// the unit holds no slice. The first failing NAL unit ends the call, and later units in the same
// access unit are not looked at.
Result<std::optional<std::size_t>> decode_va_access_unit(VaDecoder& decoder, std::span<const std::uint8_t> access_unit) {
  std::vector<SliceUnit> slices;
  const Pps* picture_pps = nullptr;
  for (const NalUnit& unit : split_annexb(access_unit)) {
    switch (unit.nal_unit_type) {
      case 1:
      case 5: {
        if (!decoder.stream) return bitstream_error("slice before parameter sets");
        const Pps* pps = nullptr;
        auto header = parse_slice(*decoder.stream, unit.data, &pps);
        if (!header) return tl::unexpected(header.error());
        // The picture uses the PPS of its first slice; later slices' PPS are not compared with it.
        if (slices.empty()) picture_pps = pps;
        slices.push_back(SliceUnit{std::move(*header), unit.data});
        break;
      }
      case 7: {
        // A byte-identical SPS, as sent before each IDR, keeps the open stream and its surfaces.
        if (same_bytes(decoder.last_sps, unit.data)) break;
        auto sps = parse_sps(unit.data);
        if (!sps) return tl::unexpected(sps.error());
        // Slices before a new SPS belonged to the stream it replaces.
        slices.clear();
        if (auto opened = open_stream(decoder, *sps, unit.data); !opened) return tl::unexpected(opened.error());
        break;
      }
      case 8:
        // A null stream pointer is passed when no SPS has opened one yet.
        if (auto taken = take_pps(decoder.stream ? &*decoder.stream : nullptr, unit.data); !taken) {
          return tl::unexpected(taken.error());
        }
        break;
      default:
        break;
    }
  }
  // For example, an access unit carrying only parameter sets.
  if (slices.empty()) return std::optional<std::size_t>{};
  // Slices are only kept while a stream exists: a failing SPS returns at once, so the stream is
  // set here.
  auto target = decode_picture(decoder, *decoder.stream, slices, *picture_pps);
  if (!target) return tl::unexpected(target.error());
  return std::optional<std::size_t>{*target};
}

// Empty before the first stream opens; the span is valid only until the next stream is opened,
// which replaces the surfaces.
std::span<const VaSurface> va_decoder_surfaces(const VaDecoder& decoder) {
  if (!decoder.stream) return {};
  return decoder.stream->surfaces;
}

}  // namespace ovrin::va
