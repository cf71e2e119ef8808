/*
 * Builds synthetic test pictures and exact colour round trips, and holds small helpers the checks
 * share. The shared helpers cover BGR extraction, percentile lines, output choice, keymap text and
 * file reading. The references call ovrin-proto's exact conversions. dual_reference caches each
 * colour's result in a hash table, so a picture with few colours costs few conversions. Every
 * function works from its arguments alone.
 */
#include "pictures.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <hypr-capture/capture.hpp>
#include <hypr-input/keymap.hpp>
#include <ovrin-proto/colour_reference.hpp>
#include <ovrin-proto/dual420.hpp>

namespace ovrin::probe {
namespace {

// IEEE 754 total order, so the sort never meets an incomparable pair.
std::int64_t total_order_key(double x) {
  // The sign bit is smeared over the lower 63 bits and XORed in. This flips every bit but the sign
  // of a negative value, so larger negative magnitudes get smaller keys: -2.0 sorts below -1.0,
  // and -0.0 gets key -1, just below +0.0's 0.
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::size_t percentile_index(double fraction, std::size_t n) {
  // Nearest rank, with halves rounded away from zero: for n = 10 the median index is round(4.5) =
  // 5, and for n = 20 the 95th is round(18.05) = 18. Callers pass n of at least 1, so n - 1 does
  // not wrap.
  const double at = std::round(fraction * static_cast<double>(n - 1));
  return at > 0 ? static_cast<std::size_t>(at) : 0;
}

// The Dual420 reference is the float conversion there and back, pixel by pixel: the same
// colour always gives the same result. Pictures repeat their colours a great deal (the
// round trip's stripes hold a few thousand), so each colour is converted once per picture,
// through a small direct-mapped table, instead of once per pixel.
std::vector<std::uint8_t> dual_reference(std::span<const std::uint8_t> bgra) {
  struct Slot {
    std::uint32_t key = 0;  // colour + 1; 0 is an empty slot
    ovrin::proto::Bgr result{};
  };
  constexpr unsigned kBits = 16;
  // 65536 slots; a colliding colour simply overwrites the slot and is recomputed when it returns.
  std::vector<Slot> table(std::size_t{1} << kBits);
  std::vector<std::uint8_t> out(bgra.size());
  // Only whole groups of four are converted, so trailing bytes keep their zero; alpha takes no
  // part in the key.
  for (std::size_t i = 0; i + 4 <= bgra.size(); i += 4) {
    const std::uint32_t key =
        (static_cast<std::uint32_t>(bgra[i]) | static_cast<std::uint32_t>(bgra[i + 1]) << 8 |
         static_cast<std::uint32_t>(bgra[i + 2]) << 16) + 1;
    // Multiplicative hash in wrapping 32-bit arithmetic; the top 16 bits pick the slot.
    Slot& slot = table[(key * 2654435761U) >> (32 - kBits)];
    if (slot.key != key) [[unlikely]] {
      const auto yuv = ovrin::proto::bgr_to_yuv_reference(bgra[i], bgra[i + 1], bgra[i + 2]);
      slot = {key, ovrin::proto::yuv_to_bgr_reference(yuv.y, yuv.u, yuv.v)};
    }
    out[i] = slot.result.b;
    out[i + 1] = slot.result.g;
    out[i + 2] = slot.result.r;
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> stripe_frame(std::size_t width, std::size_t height, std::int32_t frame) {
  std::vector<std::uint8_t> out(width * 4 * height, 0);
  // The gradient's blue depends on the column only, and each row reuses it.
  std::vector<std::uint8_t> gradient_blue(width);
  // Integer division keeps the ramp below 255: at width 640, column 639 gives 254.
  for (std::size_t x = 0; x < width; ++x) gradient_blue[x] = static_cast<std::uint8_t>(255 * x / width);
  for (std::size_t y = 0; y < height; ++y) {
    const auto gradient_green = static_cast<std::uint8_t>(255 * y / height);
    std::uint8_t* px = &out[y * width * 4];
    for (std::size_t x = 0; x < width; ++x, px += 4) {
      // Column plus three per frame, divided by 32, cycles through four bands. At frame 0 column
      // 40 is in band 1, and at frame 1 column 29 already is, which is the leftward move.
      const std::uint32_t band =
          ((static_cast<std::uint32_t>(x) + 3U * static_cast<std::uint32_t>(frame)) >> 5) & 3U;
      switch (band) {
        // Bands 0 to 2 saturate one channel of the zeroed BGRA pixel: blue, green, then red.
        case 0: px[0] = 255; break;
        case 1: px[1] = 255; break;
        case 2: px[2] = 255; break;
        default:
          px[0] = gradient_blue[x];
          px[1] = gradient_green;
          px[2] = 128;
          break;
      }
      px[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> reference_round_trip(std::span<const std::uint8_t> bgra, std::size_t width,
                                               std::size_t height, bool dual) {
  // Only the first width*height*4 bytes go to the Dual420 path; anything past them is ignored.
  if (dual) return dual_reference(bgra.first(std::min(bgra.size(), width * height * 4)));
  auto yuv = ovrin::proto::bgra_to_yuv444_reference(bgra, width * 4, width, height);
  // Single420 goes from 4:4:4 to NV12 and back up, so chroma loses its full resolution before the
  // return to BGRA.
  return ovrin::proto::yuv444_to_bgra_reference(ovrin::proto::nv12_to_yuv444(ovrin::proto::yuv444_to_single420(yuv)));
}

std::vector<std::uint8_t> bgr_bytes(std::span<const std::uint8_t> picture) {
  std::vector<std::uint8_t> out;
  out.reserve(picture.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= picture.size(); i += 4) out.insert(out.end(), &picture[i], &picture[i] + 3);
  return out;
}

std::string percentiles_line(std::string_view label, std::string_view unit, std::vector<double> samples) {
  if (samples.empty()) return fmt::format("  {:<18} (no samples)\n", label);
  // Sorting by total-order key keeps std::sort's strict weak ordering even when NaNs are among the
  // samples.
  std::sort(samples.begin(), samples.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = samples.size();
  return fmt::format("  {:<18} {}: p50 {:.1f}  p95 {:.1f}  max {:.1f}\n", label, unit,
                     samples[percentile_index(0.5, n)], samples[percentile_index(0.95, n)], samples[n - 1]);
}

void print_percentiles(std::string_view label, std::string_view unit, std::vector<double> samples) {
  fmt::print(stdout, "{}", percentiles_line(label, unit, std::move(samples)));
}

ProbeResult<std::string> pick_output(const hypr::wl::WlTarget& target, const std::optional<std::string>& requested) {
  if (requested) return *requested;
  auto outputs = hypr::capture::list_outputs(target);
  if (!outputs) return fail(outputs.error());
  // An empty output list is a failure rather than an empty name.
  if (outputs->empty()) return fail(std::string("no outputs"));
  return outputs->front().name;
}

std::optional<hypr::input::Result<std::string>> keymap_from_options(const std::optional<std::string>& options) {
  if (!options) return std::nullopt;
  hypr::input::KeymapNames names;
  names.layout = "us";
  names.options = *options;
  return hypr::input::keymap_text_from_names(names);
}

std::optional<ProbeResult<std::vector<std::uint8_t>>> read_optional_file(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::FILE* file = std::fopen(path->c_str(), "rb");
  auto failed = [&](int err) {
    return ProbeResult<std::vector<std::uint8_t>>(
        tl::unexpected(ProbeError(std::strerror(err)).context(fmt::format("read {}", path->string()))));
  };
  if (file == nullptr) return failed(errno);
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    // Reads 64 KiB at a time; a short read means end of file or an error, which ferror tells apart
    // below.
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < chunk.size()) break;
  }
  // errno is taken before fclose, which may change it.
  const int err = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (err != 0) return failed(err);
  return ProbeResult<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace ovrin::probe
