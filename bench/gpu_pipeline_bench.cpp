// The GPU tier end to end on one machine: a ring of 4 captured dmabufs encoded by the GPU
// encode pipeline (Single420 and Dual420, 1080p and 4K) and decoded and recombined by the
// GPU decode pipeline, next to the CPU tier on the same pictures. Prints one table row per
// case; on a machine without a GPU it says why and exits 0.
//
// Goals: 1080p Dual420 encode + decode >= 120 fps and >= 5x the CPU tier; imports equal to
// the ring size; <= 1 ms CPU per frame; Dual420 <= 1.3x Single420.
#include <fmt/format.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ovrin-sw/cpu_decoder.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <string>
#include <vector>

#include "ovrin-vk/decode_pipeline.hpp"
#include "ovrin-vk/encode_pipeline.hpp"

namespace {

using namespace ovrin::vk;
using Clock = std::chrono::steady_clock;

// The keyframe reopen happens at frame FRAMES / 2, which is 150.
constexpr int FRAMES = 300;
// Frames cycle through this many dmabufs, and imports per thousand frames are reported against it.
constexpr std::size_t RING = 4;

// Counts only CPU time spent by the calling thread; work on other threads or on the GPU is not
// included.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes values by copy so sorting leaves the caller's vector alone. The index is rounded down:
// with 300 samples, p = 0.95 gives 0.95 * 299 = 284.05, so index 284, and p = 0.5 gives index 149.
// An empty vector yields 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A desktop-like picture, shifted per ring buffer so that frames differ.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint32_t shift) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
      // Dark text-like dots appear on alternate 16-row bands; shift moves the pattern sideways, so
      // each ring buffer differs.
      const bool text = ((x + shift) / 3 + y / 7) % 5 == 0 && (y / 16) % 2 == 0;
      p[0] = text ? 20 : static_cast<std::uint8_t>(200 + (x + shift) % 40);
      p[1] = text ? 20 : static_cast<std::uint8_t>(180 + y % 60);
      p[2] = text ? 20 : static_cast<std::uint8_t>(220);
      p[3] = 255;
    }
  }
  return bgra;
}

// Writes a picture into an exported linear dmabuf through a mapping.
bool fill_dmabuf(const ExportedDmabuf& buffer, const std::vector<std::uint8_t>& bgra) {
  const DmabufDesc& desc = buffer.desc;
  // The mapping covers the plane offset plus stride times height, starting at file offset 0.
  const std::size_t length = std::size_t{desc.offset} + std::size_t{desc.stride} * desc.height;
  void* map = mmap(nullptr, length, PROT_WRITE, MAP_SHARED, buffer.fd.get(), 0);
  if (map == MAP_FAILED) return false;
  for (std::uint32_t y = 0; y < desc.height; ++y) {
    // Copies width * 4 bytes per row into rows stride bytes apart; any padding between rows is
    // left as it was.
    std::copy_n(&bgra[std::size_t{y} * desc.width * 4], std::size_t{desc.width} * 4,
                static_cast<std::uint8_t*>(map) + desc.offset + std::size_t{y} * desc.stride);
  }
  munmap(map, length);
  return true;
}

struct Case {
  std::uint32_t width, height;
  bool dual;
};

std::optional<double> run_case(const SharedGpuContext& gpu, const Case& c) {
  // The bitrate is 40,000,000 for widths of 3840 and up, and 15,000,000 otherwise.
  const ovrin::sw::EncoderConfig config{c.width, c.height, c.width >= 3840 ? 40'000'000u : 15'000'000u, 60, 100};
  auto encoder = new_gpu_encoder(gpu, config, c.dual);
  auto decoder = new_gpu_decoder(gpu, c.dual, c.width, c.height);
  auto ring = create_display_pool(gpu, RING, c.width, c.height);
  // The message shown comes from the first of encoder, decoder and ring that failed, in that
  // order.
  if (!encoder || !decoder || !ring) {
    fmt::print("{}x{} {}: cannot build: {}\n", c.width, c.height, c.dual ? "Dual420" : "Single420",
               !encoder ? encoder.error().message()
                        : !decoder ? decoder.error().message() : ring.error().message());
    return std::nullopt;
  }
  std::vector<std::vector<std::uint8_t>> pictures;
  bool filled = true;
  for (std::size_t i = 0; i < RING; ++i) {
    pictures.push_back(picture(c.width, c.height, static_cast<std::uint32_t>(i * 7)));
    // The call sits before && so every buffer is still filled after an earlier failure; the other
    // order would short-circuit and skip it.
    filled = fill_dmabuf((*ring)[i].dmabuf, pictures.back()) && filled;
  }

  std::vector<double> encode_ms, decode_ms, cpu_ms, split_ms, submit_ms, finish_ms;
  std::size_t bytes = 0;
  double keyframe_ms = 0;
  const auto start = Clock::now();
  for (int frame = 0; frame < FRAMES; ++frame) {
    // Slots cycle 0 to 3; frame 5 uses slot 1.
    const std::size_t slot = static_cast<std::size_t>(frame) % RING;
    // At the middle frame the encoder is asked to reopen, and that frame's encode plus decode time
    // is reported as key ms.
    const bool reopen = frame == FRAMES / 2;
    const double cpu_start = thread_cpu_ms();
    const auto encode_start = Clock::now();
    auto encoded = encode_dmabuf_frame(*encoder, slot, (*ring)[slot].dmabuf.desc, 0, reopen);
    if (!encoded) {
      fmt::print("encode failed: {}\n", encoded.error().message());
      return std::nullopt;
    }
    encode_ms.push_back(ms_since(encode_start));
    // The phase times are read right after the encode call that produced them, converting
    // microseconds to milliseconds.
    const EncodePhases& phases = encoder->last_phases();
    split_ms.push_back(static_cast<double>(phases.split_us) / 1e3);
    submit_ms.push_back(static_cast<double>(phases.submit_us) / 1e3);
    finish_ms.push_back(static_cast<double>(phases.finish_us) / 1e3);
    bytes += encoded->main.size() + (encoded->aux ? encoded->aux->size() : 0);
    const auto decode_start = Clock::now();
    // Single420 has no aux stream, so it passes an empty span.
    auto decoded = decode_and_recombine(*decoder, encoded->main,
                                        encoded->aux ? std::span<const std::uint8_t>(*encoded->aux)
                                                     : std::span<const std::uint8_t>());
    if (!decoded) {
      fmt::print("decode failed: {}\n", decoded.error().message());
      return std::nullopt;
    }
    decode_ms.push_back(ms_since(decode_start));
    // This covers encode and decode together, as done on this thread.
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    if (reopen) keyframe_ms = encode_ms.back() + decode_ms.back();
  }
  // The rate includes everything in the loop, so encode and decode are measured one after the
  // other, not overlapped.
  const double fps = FRAMES / (ms_since(start) / 1e3);

  // The CPU tier on the same pictures.
  auto cpu_encoder = ovrin::sw::new_cpu_encoder(config, c.dual);
  auto cpu_decoder = ovrin::sw::new_cpu_decoder(c.dual, c.width, c.height);
  double cpu_fps = 0;
  if (cpu_encoder && cpu_decoder) {
    // Fewer frames than the GPU loop, taken from the same ring pictures.
    constexpr int CPU_FRAMES = 30;
    const auto cpu_start = Clock::now();
    for (int frame = 0; frame < CPU_FRAMES; ++frame) {
      auto encoded = ovrin::sw::encode_cpu_frame(*cpu_encoder, pictures[frame % RING], false);
      if (!encoded) break;
      std::optional<std::span<const std::uint8_t>> aux;
      if (encoded->aux) aux = *encoded->aux;
      (void)ovrin::sw::decode_cpu_frame(*cpu_decoder, encoded->main, aux);
    }
    cpu_fps = CPU_FRAMES / (ms_since(cpu_start) / 1e3);
  }

  // bytes / FRAMES is the average encoded size in bytes, using integer division. Cached images
  // times 1000 / FRAMES gives imports per thousand frames. The ratio prints 0 when the CPU tier
  // could not be built.
  fmt::print("{:>9} {:>9} | {:>7.1f} {:>7.2f} {:>7.2f} {:>5.2f}/{:.2f}/{:.2f} {:>7.2f} {:>7.2f} {:>7.3f} {:>9} {:>7} "
             "{:>8.1f} {:>7.1f} {:>6.1f}x{}\n",
             fmt::format("{}x{}", c.width, c.height), c.dual ? "Dual420" : "Single420", fps,
             percentile(encode_ms, 0.5), percentile(encode_ms, 0.95), percentile(split_ms, 0.5),
             percentile(submit_ms, 0.5), percentile(finish_ms, 0.5), percentile(decode_ms, 0.5),
             percentile(decode_ms, 0.95), percentile(cpu_ms, 0.5), bytes / FRAMES,
             encoder->cached_images() * 1000 / FRAMES, keyframe_ms, cpu_fps, cpu_fps > 0 ? fps / cpu_fps : 0.0,
             filled ? "" : " (ring not filled: no mapping)");
  return fps;
}

}  // namespace

int main() {
  // When the variable is unset, nullopt leaves the choice of render node to open_gpu_context.
  const char* node = std::getenv("OVRIN_RENDER_NODE");
  auto gpu = open_gpu_context(node != nullptr ? std::optional<std::string>(node) : std::nullopt);
  // Exits 0 on skip, so a machine without a usable GPU does not count as a failure.
  if (!gpu) {
    fmt::print("gpu_pipeline_bench: skipped: no GPU with VA-API and dmabuf import: {}\n", gpu.error().message());
    return 0;
  }
  if (!gpu_can_encode(**gpu) || !gpu_can_decode(**gpu)) {
    // If the GPU can encode, the missing capability must be decoding, and the other way round.
    fmt::print("gpu_pipeline_bench: skipped: the GPU cannot {} H.264 (encoder backend: {})\n",
               gpu_can_encode(**gpu) ? "decode" : "encode", encoder_backend_name(**gpu));
    return 0;
  }
  fmt::print("GPU {} ({}), encoder {}; {} frames from a ring of {} dmabufs\n", (*gpu)->name, (*gpu)->driver,
             encoder_backend_name(**gpu), FRAMES, RING);
  fmt::print("{:>9} {:>9} | {:>7} {:>7} {:>7} {:>16} {:>7} {:>7} {:>7} {:>9} {:>7} {:>8} {:>7} {:>7}\n", "size",
             "format", "fps", "enc p50", "enc p95", "split/sub/fin ms", "dec p50", "dec p95", "cpu ms", "bytes/fr",
             "imp/1k", "key ms", "cpu fps", "vs cpu");
  fmt::print("dec = decode + recombine; cpu ms = CPU time per frame (encode and decode); fps = encode + decode\n");
  // Both formats at 1080p and at 4K; each case prints its own row or its own error line.
  for (const Case& c : {Case{1920, 1080, false}, Case{1920, 1080, true}, Case{3840, 2160, false},
                        Case{3840, 2160, true}}) {
    (void)run_case(*gpu, c);
  }
  return 0;
}
