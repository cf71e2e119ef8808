/*
 * Wraps an OpenH264 decoder handle. decode feeds one access unit and returns a picture only when
 * one comes out. pictures_held asks how many pictures the decoder still buffers, and
 * take_held_picture flushes one of them. Both decode and take_held_picture go through picture_of.
 * It turns the buffer info into an I420Planes of spans over the plane pointers the decoder filled
 * in, or nullopt when no usable picture came out. new_openh264_decoder creates the handle, quiets
 * its trace, sets the thread option to 0 and disables error concealment before Initialize. The
 * Deleter then uninitialises and destroys the handle.
 */
#include "ovrin-sw/openh264_decoder.hpp"

#include <climits>

#include <wels/codec_api.h>

#include <fmt/format.h>

#include "codec_errors.hpp"
#include "openh264_status.hpp"

namespace ovrin::sw {
namespace {

std::optional<I420Planes> picture_of(const SBufferInfo& info, unsigned char* const planes[3]) {
  // iBufferStatus 1 marks a picture ready. Anything else, or any null plane, yields nullopt rather
  // than an error.
  if (info.iBufferStatus != 1 || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return std::nullopt;
  }
  const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
  // The chroma stride is compared with iWidth / 2, so a width of 7 accepts a chroma stride of 3 or
  // more.
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0 || buffer.iStride[0] < buffer.iWidth ||
      buffer.iStride[1] < buffer.iWidth / 2) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(buffer.iWidth);
  const auto height = static_cast<std::uint32_t>(buffer.iHeight);
  const auto y_stride = static_cast<std::uint32_t>(buffer.iStride[0]);
  const auto chroma_stride = static_cast<std::uint32_t>(buffer.iStride[1]);
  // Chroma rows round up, so a height of 5 gives 3. Each span covers stride times rows, row
  // padding included.
  const std::size_t chroma_rows = (height + 1) / 2;
  return I420Planes{
      .y = {planes[0], std::size_t{y_stride} * height},
      .u = {planes[1], std::size_t{chroma_stride} * chroma_rows},
      .v = {planes[2], std::size_t{chroma_stride} * chroma_rows},
      .y_stride = y_stride,
      .chroma_stride = chroma_stride,
      .width = width,
      .height = height,
  };
}

}  // namespace

void Openh264Decoder::Deleter::operator()(ISVCDecoder* decoder) const noexcept {
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

Openh264Decoder::Openh264Decoder(std::unique_ptr<ISVCDecoder, Deleter> handle) : handle_(std::move(handle)) {}

Result<std::optional<I420Planes>> Openh264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  // An empty input would be taken as the end of the stream.
  if (access_unit.empty()) return std::nullopt;
  // The size goes to the decoder as an int, so larger units are refused before the cast.
  if (access_unit.size() > static_cast<std::size_t>(INT_MAX)) {
    return codec_error(fmt::format("an access unit of {} bytes is too large", access_unit.size()));
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      handle_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // Any state but dsErrorFree returns an error, and any picture pointers from that call are
  // dropped.
  if (state != dsErrorFree) return codec_error(describe_decoding_state("decoding", state));
  return picture_of(info, planes);
}

Result<std::uint32_t> Openh264Decoder::pictures_held() {
  int held = 0;
  if (const long rc = handle_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &held); rc != 0) {
    return codec_error(describe_openh264_return("asking for held pictures", static_cast<int>(rc)));
  }
  // A negative count is reported as 0.
  return held > 0 ? static_cast<std::uint32_t>(held) : 0U;
}

Result<std::optional<I420Planes>> Openh264Decoder::take_held_picture() {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = handle_->FlushFrame(planes, &info);
  if (state != dsErrorFree) return codec_error(describe_decoding_state("flushing", state));
  return picture_of(info, planes);
}

Result<Openh264Decoder> new_openh264_decoder() {
  ISVCDecoder* raw = nullptr;
  if (const long rc = WelsCreateDecoder(&raw); rc != 0 || raw == nullptr) {
    return codec_error(fmt::format("creating a decoder failed with code {}", rc));
  }
  Openh264Decoder decoder{std::unique_ptr<ISVCDecoder, Openh264Decoder::Deleter>(raw)};
  // The two option results are not checked; only creation and Initialize failures are returned.
  int trace = WELS_LOG_QUIET;
  raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  int threads = 0;
  raw->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  SDecodingParam params{};
  params.eEcActiveIdc = ERROR_CON_DISABLE;
  params.sVideoProperty.size = sizeof params.sVideoProperty;
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (const long rc = raw->Initialize(&params); rc != 0) {
    return codec_error(describe_openh264_return("decoder initialisation", static_cast<int>(rc)));
  }
  return decoder;
}

}  // namespace ovrin::sw
