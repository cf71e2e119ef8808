#pragma once
// The GPU tier's H.264 decoder: progressive 8-bit 4:2:0 streams of I and P pictures with
// short-term references, as the system's encoders make them. It reads the headers itself
// and keeps its own decoded picture buffer (dpb.hpp); the rest is refused by name.
//
// One owner drives it from one thread: hand every access unit in decoding order; a
// returned index names the surface holding the picture, readable once that surface is
// synchronised and reusable from the next call on. Whenever stream_generation changes
// the surface list was replaced, and anything made from the old list is stale.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ovrin-va/display.hpp"
#include "ovrin-va/dpb.hpp"
#include "ovrin-va/h264/records.hpp"
#include "ovrin-va/objects.hpp"

namespace ovrin::va {

// A picture parameter set taken in, with the NAL unit it came from.
struct StoredPps {
  std::vector<std::uint8_t> bytes;
  Pps pps;
};

// Everything that lives while one SPS is in force. The context goes before the surfaces.
struct DecoderStream {
  Sps sps;
  std::map<std::uint8_t, StoredPps> pps;  // by pic_parameter_set_id
  DpbState dpb;
  std::vector<VaSurface> surfaces;  // the DPB's slots, then one for non-reference pictures
  std::vector<VASurfaceID> surface_ids;
  VaContext context;
};

struct VaDecoder {
  VaDecoder(VaDecoder&&) = default;
  VaDecoder& operator=(VaDecoder&&) = default;

  // Released in the reverse of this order: the stream, then the config, then the display.
  SharedVaDisplay display;
  VaConfig config;
  std::uint32_t announced_width = 0;
  std::uint32_t announced_height = 0;
  std::uint32_t limit_width = 0;  // the driver's decode maximum, 4096 where not reported
  std::uint32_t limit_height = 0;
  std::vector<std::uint8_t> last_sps;  // the NAL unit of the SPS in force; empty when none
  std::uint64_t stream_generation = 0;
  // The surface the last decoded picture is in; gone when the stream changes or a failed
  // decode wrote into that surface.
  std::optional<std::size_t> last_output;
  std::optional<DecoderStream> stream;

 private:
  friend Result<VaDecoder> new_va_decoder(SharedVaDisplay display, const Caps& caps, std::uint32_t width,
                                          std::uint32_t height);
  VaDecoder() = default;
};

// A decoder without a stream for pictures of the announced size. Unsupported "no H.264
// High decode entrypoint" when the caps lack one.
[[nodiscard]] Result<VaDecoder> new_va_decoder(SharedVaDisplay display, const Caps& caps, std::uint32_t width,
                                               std::uint32_t height);

// Takes in the unit's parameter sets and decodes its picture: the index of the surface
// holding it, or nothing when the unit held no slice. After a failure the decoder goes
// on with the next unit; an IDR with its parameter sets brings it back to a known state.
[[nodiscard]] Result<std::optional<std::size_t>> decode_va_access_unit(VaDecoder& decoder,
                                                                       std::span<const std::uint8_t> access_unit);

// The stream's surfaces in index order; empty without a stream.
[[nodiscard]] std::span<const VaSurface> va_decoder_surfaces(const VaDecoder& decoder);
[[nodiscard]] inline std::uint64_t stream_generation(const VaDecoder& decoder) { return decoder.stream_generation; }
[[nodiscard]] inline std::optional<std::size_t> va_decoder_last_output(const VaDecoder& decoder) {
  return decoder.last_output;
}

}  // namespace ovrin::va
