/*
 * Drives a VA-API H.264 High-profile encoder that uses one input surface and two
 * reconstructed-reference surfaces in turn. new_va_encoder checks the capabilities and the size,
 * then creates the config, the surfaces, the context and one coded buffer, and builds the SPS and
 * PPS bytes. submit_va_encode queues the parameter and packed-header buffers and renders one
 * picture; each non-IDR picture references only the picture before it. read_va_coded maps the
 * coded buffer and returns an Annex B access unit, adding parameter sets and a start code when
 * needed. A rate change made by set_va_encoder_rate waits as pending_rate and takes effect on the
 * next submit.
 */
#include "ovrin-va/encoder.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>
#include <ovrin-proto/precondition.hpp>

#include "coded_segments.hpp"
#include "picture_buffers.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/writer.hpp"
#include "ovrin-va/surface.hpp"

namespace ovrin::va {
namespace {

const log::Target log_encoder{"ovrin_va::encoder"};

// Used when the capabilities report a maximum size of 0.
constexpr std::uint32_t default_maximum = 4096;

// Bitrate passes unchanged; framerate is at least 1 and vbv at least 20 ms, so (2000000, 0, 5)
// becomes (2000000, 1, 20).
RateSettings clamped(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) {
  return RateSettings{bitrate, std::max(framerate, 1u), std::max(vbv_ms, 20u)};
}

RateSettings rate_of(const EncoderConfig& config) {
  return RateSettings{config.bitrate, config.framerate, config.vbv_ms};
}

// Haswell's i965 driver keeps to its rate far better in VBR than in CBR.
std::uint32_t rate_control_mode(const VaDisplay& display, const Caps& caps) {
  std::string lower = display.vendor;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool haswell_i965 = display.vendor.find("i965") != std::string::npos && lower.find("haswell") != std::string::npos;
  // VBR is chosen only if the driver also reports VBR support; every other case uses CBR.
  return haswell_i965 && (caps.rate_control & VA_RC_VBR) != 0 ? VA_RC_VBR : VA_RC_CBR;
}


}  // namespace

// The result of the sync is discarded because the destructor has no way to report it.
void settle_va_encoder(VaEncoder& encoder) {
  // Whatever the driver says, nothing may still be encoding into what goes next.
  if (encoder.input.display()) static_cast<void>(sync_va_surface(encoder.input));
}

// Waits on the input surface before the members are destroyed.
VaEncoder::~VaEncoder() { settle_va_encoder(*this); }

Result<VaEncoder> new_va_encoder(SharedVaDisplay display, const Caps& caps, const EncoderConfig& config) {
  if (auto ok = can_encode(caps); !ok) return tl::unexpected(ok.error());
  // Zero or odd sizes are rejected; 4:2:0 chroma halves each dimension.
  if (config.width == 0 || config.height == 0 || config.width % 2 != 0 || config.height % 2 != 0) {
    return unsupported(fmt::format("{}x{} is not an even, non-zero size", config.width, config.height));
  }
  const CodedSize coded = coded_size(config.width, config.height);
  const std::uint32_t max_width = caps.max_width == 0 ? default_maximum : caps.max_width;
  const std::uint32_t max_height = caps.max_height == 0 ? default_maximum : caps.max_height;
  // The limit is checked against the coded size, not the requested size.
  if (coded.width > max_width || coded.height > max_height) {
    return unsupported(
        fmt::format("{}x{} exceeds the encoder maximum {}x{}", coded.width, coded.height, max_width, max_height));
  }
  VaEncoder encoder;
  encoder.rc_mode = rate_control_mode(*display, caps);
  log_encoder.info("va-api encoder rate control", log::kv("mode", encoder.rc_mode == VA_RC_VBR ? "VBR" : "CBR"));

  proto::require(caps.encode_entrypoint.has_value(), "checked by can_encode");
  const auto entrypoint = static_cast<VAEntrypoint>(*caps.encode_entrypoint);
  // Packed sequence, picture and slice headers let the encoder supply its own header bytes instead
  // of the driver's.
  auto made_config = create_va_config(display, VAProfileH264High, entrypoint,
                                      {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420},
                                       {VAConfigAttribRateControl, encoder.rc_mode},
                                       {VAConfigAttribEncPackedHeaders, VA_ENC_PACKED_HEADER_SEQUENCE |
                                                                            VA_ENC_PACKED_HEADER_PICTURE |
                                                                            VA_ENC_PACKED_HEADER_SLICE}});
  if (!made_config) return tl::unexpected(made_config.error());
  encoder.config = std::move(*made_config);
  for (VaSurface* surface : {&encoder.input, &encoder.refs[0], &encoder.refs[1]}) {
    auto made = create_va_surface(display, coded.width, coded.height, SurfaceUsage::Encoder);
    if (!made) return tl::unexpected(made.error());
    *surface = std::move(*made);
  }
  // The context is created with all three surfaces as render targets.
  const std::array<const VaSurface*, 3> targets{&encoder.input, &encoder.refs[0], &encoder.refs[1]};
  auto context = create_va_context(encoder.config, coded.width, coded.height, targets);
  if (!context) return tl::unexpected(context.error());
  encoder.context = std::move(*context);
  const std::uint32_t coded_bytes = coded_buffer_size(coded);
  auto coded_data = create_coded_buffer(encoder.context, coded_bytes);
  if (!coded_data) return tl::unexpected(coded_data.error());
  encoder.coded_data = std::move(*coded_data);

  encoder.sps = encoder_sps(config.width, config.height);
  encoder.pps = encoder_pps();
  const std::vector<std::uint8_t> sps_bytes = write_sps(encoder.sps);
  const std::vector<std::uint8_t> pps_bytes = write_pps(encoder.pps);
  // Each parameter set is built twice from the same bytes: sps_nal and pps_nal are what
  // read_va_coded prepends to output, while packed_sps and packed_pps go to the driver as packed
  // headers.
  encoder.sps_nal = parameter_set_nal(7, sps_bytes, true);
  encoder.pps_nal = parameter_set_nal(8, pps_bytes, true);
  encoder.packed_sps = parameter_set_nal(7, sps_bytes, false);
  encoder.packed_pps = parameter_set_nal(8, pps_bytes, false);
  log_encoder.debug("va-api encoder", log::kv("entrypoint", entrypoint_name(entrypoint)),
                    log::kv("coded", fmt::format("{}x{}", coded.width, coded.height)),
                    log::kv("coded_buffer", coded_bytes));

  // current starts from the clamped values; the first submit always sends them because started is
  // false.
  const RateSettings start = clamped(config.bitrate, config.framerate, config.vbv_ms);
  encoder.current = EncoderConfig{config.width, config.height, start.bitrate, start.framerate, start.vbv_ms};
  // The display moves in last, after the steps above have used it through *display.
  encoder.display = std::move(display);
  return encoder;
}

// If the current rate is 4 Mb/s, a request for 6 becomes pending; a request for 4 before the next
// submit clears it, so nothing is sent.
void set_va_encoder_rate(VaEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) {
  const RateSettings wanted = clamped(bitrate, framerate, vbv_ms);
  // The same request as the one already pending changes nothing.
  if (encoder.pending_rate == wanted) return;
  if (wanted == rate_of(encoder.current)) {
    encoder.pending_rate.reset();  // back to what is in force: nothing to send
    return;
  }
  encoder.pending_rate = wanted;
}

Result<PendingEncode> submit_va_encode(VaEncoder& encoder, bool force_keyframe) {
  if (encoder.pending_rate) {
    const RateSettings taken = *std::exchange(encoder.pending_rate, std::nullopt);
    encoder.current.bitrate = taken.bitrate;
    encoder.current.framerate = taken.framerate;
    encoder.current.vbv_ms = taken.vbv_ms;
    encoder.rate_unsent = true;
  }
  // An IDR is made when forced, on the first picture, or when no reference slot is held.
  const bool idr = force_keyframe || !encoder.started || !encoder.last_slot;
  PictureSetup picture;
  picture.idr = idr;
  std::size_t target = 0;
  if (idr) {
    encoder.frame_num = 0;
    encoder.poc = 0;
    // The first IDR keeps the initial id; each later one increments it.
    if (encoder.started) ++encoder.idr_pic_id;  // wraps at 65536
    encoder.last_slot.reset();
  } else {
    const std::size_t reference = *encoder.last_slot;
    const ReferenceSlot& slot = encoder.slots[reference];
    proto::require(slot.valid, "slot holds a picture");
    picture.reference = ReferencePicture{encoder.refs[reference].id(), slot.frame_num, slot.poc};
    // The two reference surfaces alternate: when last_slot is 0, the picture references refs[0]
    // and is reconstructed into refs[1].
    target = 1 - reference;
  }
  picture.target = encoder.refs[target].id();
  picture.frame_num = encoder.frame_num;
  picture.poc = encoder.poc;
  picture.idr_pic_id = encoder.idr_pic_id;

  PictureBuffers buffers(encoder.context, 12);
  const EncoderConfig& now = encoder.current;
  // Rate buffers go with the first picture and once after each change.
  const bool send_rate = encoder.rate_unsent || !encoder.started;
  const SliceHeader header = slice_header(picture);
  const PackedHeader packed_slice = packed_slice_header(header, encoder.sps, encoder.pps);
  // The && chain stops at the first buffer that fails; its error is then taken from `buffers`.
  // Sequence parameters and packed SPS and PPS go only with an IDR.
  const bool made =
      (!idr || buffers.param(VAEncSequenceParameterBufferType, sequence_params(encoder.sps, now.bitrate))) &&
      (!send_rate ||
       (buffers.misc(VAEncMiscParameterTypeRateControl, rate_control_params(now.bitrate, now.vbv_ms, encoder.rc_mode)) &&
        buffers.misc(VAEncMiscParameterTypeFrameRate, frame_rate_params(now.framerate)) &&
        buffers.misc(VAEncMiscParameterTypeHRD, hrd_params(now.bitrate, now.vbv_ms)))) &&
      (!idr || (buffers.packed(VAEncPackedHeaderSequence, encoder.packed_sps,
                               static_cast<std::uint32_t>(encoder.packed_sps.size() * 8)) &&
                buffers.packed(VAEncPackedHeaderPicture, encoder.packed_pps,
                               static_cast<std::uint32_t>(encoder.packed_pps.size() * 8)))) &&
      buffers.param(VAEncPictureParameterBufferType, picture_params(picture, encoder.pps, encoder.coded_data.id())) &&
      buffers.packed(VAEncPackedHeaderSlice, packed_slice.bytes, packed_slice.bit_length) &&
      buffers.param(VAEncSliceParameterBufferType, slice_params(picture, encoder.sps));
  if (!made) return tl::unexpected(buffers.take_error());
  if (auto ok = render_va_picture(encoder.context, encoder.input, buffers.list()); !ok) {
    return tl::unexpected(ok.error());
  }

  // State advances only after a successful render, so a failed submit leaves frame_num, poc and
  // the slots as they were.
  encoder.slots[target] = ReferenceSlot{true, encoder.frame_num, encoder.poc};
  encoder.last_slot = target;
  encoder.frame_num = (encoder.frame_num + 1) % 65536;
  ++encoder.poc;
  encoder.started = true;
  // Each change is logged once, on the picture that carried it.
  if (encoder.rate_unsent) {
    encoder.rate_unsent = false;
    log_encoder.info("encoder rate changed", log::kv("bitrate", now.bitrate), log::kv("framerate", now.framerate),
                     log::kv("vbv_ms", now.vbv_ms));
  }
  // The buffer list moves into PendingEncode and lives until read_va_coded drops it.
  return PendingEncode{std::move(buffers.list()), idr};
}

namespace {

// Looks for 00 00 01 at offsets 0 to 2, so both 3-byte and 4-byte start codes count; the check
// needs at most 5 bytes, the size of `head`.
bool starts_with_start_code(std::span<const std::uint8_t> coded) {
  for (std::size_t offset = 0; offset < 3 && offset + 3 <= coded.size(); ++offset) {
    if (coded[offset] == 0 && coded[offset + 1] == 0 && coded[offset + 2] == 1) return true;
  }
  return false;
}

}  // namespace

Result<CodedAccessUnit> read_va_coded(VaEncoder& encoder, PendingEncode pending) {
  // `pending` goes out of scope on every path, releasing the picture's buffers.
  auto mapped = MappedCodedBuffer::map(encoder.coded_data);
  if (!mapped) return tl::unexpected(mapped.error());
  std::size_t total = 0;
  std::size_t segments = 0;
  std::span<const std::uint8_t> first;
  // The first bytes of the coded data, however the segments cut them, for the start-code check.
  std::array<std::uint8_t, 5> head{};
  // The coded buffer status comes from the same segment walk that gathers the total size and the
  // head bytes.
  const std::uint32_t status = mapped->for_each_segment([&](std::span<const std::uint8_t> bytes) {
    if (segments++ == 0) first = bytes;
    for (std::size_t i = 0; i < bytes.size() && total + i < head.size(); ++i) head[total + i] = bytes[i];
    total += bytes.size();
  });
  constexpr std::uint32_t failed_bits =
      VA_CODED_BUF_STATUS_SLICE_OVERFLOW_MASK | VA_CODED_BUF_STATUS_FRAME_SIZE_OVERFLOW | VA_CODED_BUF_STATUS_BAD_BITSTREAM;
  if ((status & failed_bits) != 0) {
    return unsupported(fmt::format("encode failed with coded buffer status {:#x}", status));
  }

  // One allocation for the whole access unit: decide the prefix before copying.
  std::vector<std::uint8_t> joined;  // only for a keyframe split over several segments
  // For a keyframe in a single segment, the first segment is the whole picture; a non-keyframe is
  // not scanned at all.
  std::span<const std::uint8_t> coded = first;
  if (segments > 1 && pending.keyframe) {
    joined.reserve(total);
    mapped->for_each_segment([&](std::span<const std::uint8_t> bytes) { joined.insert(joined.end(), bytes.begin(), bytes.end()); });
    coded = joined;
  }
  bool with_parameter_sets = false;
  if (pending.keyframe) {
    const auto units = split_annexb(coded);
    // Own SPS and PPS are added only when the driver output lacks an SPS NAL unit (type 7).
    with_parameter_sets = std::none_of(units.begin(), units.end(), [](const NalUnit& u) { return u.nal_unit_type == 7; });
  }
  CodedAccessUnit out;
  out.keyframe = pending.keyframe;
  // The extra 4 bytes leave room for a start code added below.
  out.bytes.reserve(encoder.sps_nal.size() + encoder.pps_nal.size() + total + 4);
  if (with_parameter_sets) {
    out.bytes.insert(out.bytes.end(), encoder.sps_nal.begin(), encoder.sps_nal.end());
    out.bytes.insert(out.bytes.end(), encoder.pps_nal.begin(), encoder.pps_nal.end());
  }
  // When the coded data is empty, the check sees no bytes and a start code is still added.
  if (!starts_with_start_code(std::span(head).first(std::min(total, head.size())))) {
    for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}}) out.bytes.push_back(byte);
  }
  mapped->for_each_segment([&](std::span<const std::uint8_t> bytes) { out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end()); });
  return out;
}

}  // namespace ovrin::va
