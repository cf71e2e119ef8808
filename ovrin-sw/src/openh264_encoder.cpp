/*
 * Wraps an OpenH264 encoder set up for real-time screen content: bitrate rate control, one spatial
 * and one temporal layer, baseline profile, size-limited slices, and BT.709 colour signalled in
 * the stream. new_openh264_encoder checks the configured size, creates the handle and initialises
 * it. encode reinitialises whenever a picture's size differs from the one last initialised. It
 * then points the source at the caller's planes and concatenates every layer's NAL bytes into one
 * access unit. initialised_width_ and initialised_height_ are zero whenever initialise has not
 * succeeded, and initialise tests the width before calling Uninitialize. openh264_encoder_threads
 * picks between one and four threads.
 */
#include "ovrin-sw/openh264_encoder.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <wels/codec_api.h>

#include <fmt/format.h>

#include "codec_errors.hpp"
#include "openh264_status.hpp"

namespace ovrin::sw {
namespace {

// Slices are cut by size so that no NAL unit grows past what one frame may carry.
constexpr unsigned kMaxSliceBytes = 1048576;
// Bounds on the quantiser the rate control may choose.
constexpr int kMinQp = 12;
constexpr int kMaxQp = 35;
// Passed as the long-term reference mark period, while long-term references themselves stay
// disabled below.
constexpr unsigned kLtrMarkPeriod = 30;

// The maximum is checked first, then zero and odd sizes, so 1920x1081 fails here.
Result<void> check_size(std::uint32_t width, std::uint32_t height) {
  if (width > kOpenh264MaxWidth || height > kOpenh264MaxHeight) {
    return unsupported_error(fmt::format("{}x{} exceeds the OpenH264 maximum {}x{}", width, height,
                                         kOpenh264MaxWidth, kOpenh264MaxHeight));
  }
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return unsupported_error(fmt::format("{}x{} is not an even, non-zero size", width, height));
  }
  return {};
}

SEncParamExt encoding_parameters(ISVCEncoder& encoder, const EncoderConfig& config, std::uint32_t width,
                                 std::uint32_t height) {
  SEncParamExt params{};
  encoder.GetDefaultParams(&params);
  // Bitrates above INT32_MAX are clamped to it before the cast into the library's int fields.
  const auto bitrate = static_cast<int>(std::min<std::uint32_t>(config.bitrate, INT32_MAX));
  const auto framerate = static_cast<float>(config.framerate);

  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = static_cast<int>(width);
  params.iPicHeight = static_cast<int>(height);
  params.iTargetBitrate = bitrate;
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = framerate;
  params.iTemporalLayerNum = 1;
  params.iSpatialLayerNum = 1;
  params.iComplexityMode = MEDIUM_COMPLEXITY;
  // An intra period of 0 schedules no periodic intra frames; request_idr forces one on demand.
  params.uiIntraPeriod = 0;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = false;
  params.iMinQp = kMinQp;
  params.iMaxQp = kMaxQp;
  // Both the NAL size cap and the slice size constraint use kMaxSliceBytes, so slices are cut by
  // bytes rather than by count.
  params.uiMaxNalSize = kMaxSliceBytes;
  params.bEnableLongTermReference = false;
  params.iLtrMarkPeriod = kLtrMarkPeriod;
  // openh264_encoder_threads returns 1 to 4, which fits the unsigned short field.
  params.iMultipleThreadIdc = static_cast<unsigned short>(openh264_encoder_threads());
  params.iLoopFilterDisableIdc = 0;
  params.bEnableDenoise = false;
  params.bEnableBackgroundDetection = true;
  params.bEnableAdaptiveQuant = true;
  params.bEnableSceneChangeDetect = true;

  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = framerate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  layer.sSliceArgument.uiSliceSizeConstraint = kMaxSliceBytes;
  // The stream signals limited range with BT.709 primaries, transfer and matrix, matching the Y -
  // 16 offset of the output kernels.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_BT709;
  layer.uiTransferCharacteristics = TRC_BT709;
  layer.uiColorMatrix = CM_BT709;
  return params;
}

}  // namespace

int openh264_encoder_threads() {
  int available = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this thread may run on. hardware_concurrency is the
  // fallback, and 1 is used when both give nothing; 16 allowed CPUs give 4.
  if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
  if (available <= 0) return 1;
  return std::min(available, 4);
}

void Openh264Encoder::Deleter::operator()(ISVCEncoder* encoder) const noexcept {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

Openh264Encoder::Openh264Encoder(std::unique_ptr<ISVCEncoder, Deleter> handle, EncoderConfig config)
    : handle_(std::move(handle)), config_(config) {}

Result<void> Openh264Encoder::initialise(std::uint32_t width, std::uint32_t height) {
  if (auto sized = check_size(width, height); !sized) return sized;
  // The size is zeroed before reinitialising, so a failure below leaves the encoder marked
  // uninitialised, and the next encode tries again.
  if (initialised_width_ != 0) handle_->Uninitialize();
  initialised_width_ = 0;
  initialised_height_ = 0;

  const SEncParamExt params = encoding_parameters(*handle_, config_, width, height);
  if (const int rc = handle_->InitializeExt(&params); rc != cmResultSuccess) {
    return codec_error(describe_openh264_return("encoder initialisation", rc));
  }
  int trace = WELS_LOG_QUIET;
  handle_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  // A failed format setting uninitialises the handle again, keeping it in step with the zero size.
  if (const int rc = handle_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != cmResultSuccess) {
    handle_->Uninitialize();
    return codec_error(describe_openh264_return("setting the I420 input format", rc));
  }
  initialised_width_ = width;
  initialised_height_ = height;
  return {};
}

void Openh264Encoder::request_idr() { handle_->ForceIntraFrame(true); }

Result<EncodedPicture> Openh264Encoder::encode(const I420Planes& picture, std::uint64_t timestamp_ms) {
  if (picture.width != initialised_width_ || picture.height != initialised_height_) {
    // Any size change reinitialises the encoder before this picture is encoded.
    if (auto ready = initialise(picture.width, picture.height); !ready) return tl::unexpected(ready.error());
  }
  if (!picture.covers_size()) {
    return unsupported_error(
        fmt::format("the planes of a {}x{} picture are shorter than its size", picture.width, picture.height));
  }

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(picture.width);
  source.iPicHeight = static_cast<int>(picture.height);
  source.iStride[0] = static_cast<int>(picture.y_stride);
  source.iStride[1] = static_cast<int>(picture.chroma_stride);
  source.iStride[2] = static_cast<int>(picture.chroma_stride);
  // OpenH264 takes non-const plane pointers but only reads the source picture.
  source.pData[0] = const_cast<unsigned char*>(picture.y.data());
  source.pData[1] = const_cast<unsigned char*>(picture.u.data());
  source.pData[2] = const_cast<unsigned char*>(picture.v.data());
  // The caller's millisecond timestamp goes in, and the one the encoder reports back is kept in
  // last_timestamp_ms_.
  source.uiTimeStamp = static_cast<long long>(timestamp_ms);

  SFrameBSInfo info{};
  if (const int rc = handle_->EncodeFrame(&source, &info); rc != cmResultSuccess) {
    return codec_error(describe_openh264_return("encoding a picture", rc));
  }

  last_timestamp_ms_ = static_cast<std::uint64_t>(info.uiTimeStamp);
  EncodedPicture out;
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  // Reserving the reported total size lets the layers be appended without regrowth.
  if (info.iFrameSizeInBytes > 0) out.access_unit.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t bytes = 0;
    // A layer's NAL units lie back to back from pBsBuf, so their summed lengths give one
    // contiguous range to copy.
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.access_unit.insert(out.access_unit.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

Result<Openh264Encoder> new_openh264_encoder(const EncoderConfig& config) {
  // The size is checked before the handle is created, so an unsupported size allocates nothing.
  if (auto sized = check_size(config.width, config.height); !sized) return tl::unexpected(sized.error());
  ISVCEncoder* raw = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) {
    return codec_error(fmt::format("creating an encoder failed with code {}", rc));
  }
  Openh264Encoder encoder{std::unique_ptr<ISVCEncoder, Openh264Encoder::Deleter>(raw), config};
  int trace = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  // On failure `encoder` is destroyed as the error returns, and its Deleter uninitialises and
  // destroys the handle.
  if (auto ready = encoder.initialise(config.width, config.height); !ready) return tl::unexpected(ready.error());
  return encoder;
}

}  // namespace ovrin::sw
