#pragma once
// The CPU tier's H.264 decoder: one OpenH264 instance for Single420, a main and an aux
// instance for Dual420, whose pictures are recombined into full 4:4:4 colour. Pictures
// come out as tightly packed BGRA of the announced size.
//
// Every access unit gives its picture in the call that decodes it; nothing is held back,
// so `pending` returns to 0 after each successful decode. Used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ovrin-proto/frames.hpp"
#include "ovrin-sw/cpu_codec_error.hpp"
#include "ovrin-sw/openh264_decoder.hpp"

namespace ovrin::sw {

struct CpuDecoder {
  Openh264Decoder main;
  std::optional<Openh264Decoder> aux;  // present exactly for Dual420
  std::uint32_t width = 0;             // the size the stream announced
  std::uint32_t height = 0;
  // Access units handed in whose picture has not come out yet.
  std::uint32_t pending = 0;

  [[nodiscard]] bool dual() const { return aux.has_value(); }
};

[[nodiscard]] Result<CpuDecoder> new_cpu_decoder(bool dual, std::uint32_t width, std::uint32_t height);

// Decodes one frame: the main access unit and, for Dual420, the aux one. Gives nothing
// while no picture is complete. A decoded picture must be at least 2x2 and, taken down
// to even sides, of the announced size (StreamSize otherwise); it is cropped to that.
// A Dual420 frame where only one stream gives a picture fails with Unsupported.
[[nodiscard]] Result<std::optional<ovrin::proto::BgraFrame>> decode_cpu_frame(
    CpuDecoder& decoder, std::span<const std::uint8_t> main,
    std::optional<std::span<const std::uint8_t>> aux);

// The same, converting into `spare` (its memory is reused when large enough): a picture
// takes the buffer over; without one `spare` is left as it was.
[[nodiscard]] Result<std::optional<ovrin::proto::BgraFrame>> decode_cpu_frame(
    CpuDecoder& decoder, std::span<const std::uint8_t> main, std::optional<std::span<const std::uint8_t>> aux,
    std::vector<std::uint8_t>& spare);
// After the last input: takes out one picture the instances still hold, checked and
// converted as by decode_cpu_frame; further held pictures are dropped.
[[nodiscard]] Result<std::optional<ovrin::proto::BgraFrame>> flush_cpu_decoder(CpuDecoder& decoder);
[[nodiscard]] Result<std::optional<ovrin::proto::BgraFrame>> flush_cpu_decoder(CpuDecoder& decoder,
                                                                               std::vector<std::uint8_t>& spare);

}  // namespace ovrin::sw
