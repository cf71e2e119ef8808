#pragma once
// One OpenH264 decoder instance for the CPU tier.
//
// Every access unit handed in comes out as its picture in the same call: OpenH264's
// ordinary decode call returns each picture one call late and its flush gives nothing
// back for Baseline streams, so the no-delay decode is used and nothing is held back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ovrin-sw/cpu_codec_error.hpp"
#include "ovrin-sw/i420_planes.hpp"

class ISVCDecoder;

namespace ovrin::sw {

class Openh264Decoder {
 public:
  Openh264Decoder(Openh264Decoder&&) noexcept = default;
  Openh264Decoder& operator=(Openh264Decoder&&) noexcept = default;
  ~Openh264Decoder() = default;

  // Decodes one access unit. The picture, if one is complete, borrows the decoder's
  // buffers: it stays valid until the next call on this decoder. An empty access unit
  // gives no picture and leaves the decoder as it was.
  [[nodiscard]] Result<std::optional<I420Planes>> decode(std::span<const std::uint8_t> access_unit);

  // The number of pictures the decoder still holds back.
  [[nodiscard]] Result<std::uint32_t> pictures_held();

  // Takes out one held picture, borrowed as with decode().
  [[nodiscard]] Result<std::optional<I420Planes>> take_held_picture();

 private:
  struct Deleter {
    void operator()(ISVCDecoder* decoder) const noexcept;
  };

  explicit Openh264Decoder(std::unique_ptr<ISVCDecoder, Deleter> handle);

  friend Result<Openh264Decoder> new_openh264_decoder();

  std::unique_ptr<ISVCDecoder, Deleter> handle_;
};

// Default decoding parameters, error concealment off, no decoder threads, quiet.
[[nodiscard]] Result<Openh264Decoder> new_openh264_decoder();

}  // namespace ovrin::sw
