// The CPU tier's H.264 path at desktop sizes, next to the encoder a user would otherwise
// pick: libx264 (through libavcodec) at -preset ultrafast -tune zerolatency on the same
// frames.
//
//   openh264_bench [--frames N] [--sizes 360p,1080p,2160p] [--cpus 2,all] [--plain-malloc yes]
//
// For each processor count the measurements run in a child process pinned to that many
// processors (OpenH264, the colour pool and libx264 all see only those). Per size, content
// (static: one picture repeated; moving: text scrolling 4 pixels a frame) and mode:
//   - our encode fps (BGRA in: colour conversion, Dual420 split, OpenH264) and bytes per
//     frame, the first (IDR) frame left out;
//   - decode fps: OpenH264 decode of both streams, Dual420 recombine and conversion to BGRA;
//   - libx264 through libavcodec on the same BGRA frames, converted by swscale (fast
//     bilinear) to yuv420p for Single420 and to yuv444p for Dual420 (the full-chroma
//     choice a user has there), at the same total bitrate, timed the same way;
//   - the ratio of our encode fps to libx264's.
// Encoder creation time is printed too: every rate change re-creates the instances.
//
// Every frame allocates its pictures afresh (tens of MB at 2160p). Unless --plain-malloc
// is given, the allocator is told to keep freed memory instead of returning it to the
// system, so that the figures show the codec and not the kernel's page-fault path (which
// in virtual machines can cost more than the conversion itself).

#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "desktop_bgra.hpp"
#include "ovrin-sw/cpu_decoder.hpp"
#include "ovrin-sw/cpu_encoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ovrin::sw::EncoderConfig;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Size {
  const char* name;
  std::uint32_t width, height;
  std::uint32_t bitrate;  // bits per second for the whole picture; Dual420 halves it per stream
};

struct Options {
  int frames = 40;
  std::vector<Size> sizes;
  std::vector<int> cpus;
};

constexpr std::uint32_t kFramerate = 60;
constexpr std::uint32_t kMovingCycle = 8;  // distinct moving frames, repeated
constexpr std::uint32_t kScrollPixels = 4;

struct Content {
  const char* name;
  std::vector<std::vector<std::uint8_t>> frames;  // cycled through
};

Content make_content(bool moving, const Size& size) {
  Content c{moving ? "moving" : "static", {}};
  const std::uint32_t count = moving ? kMovingCycle : 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    c.frames.push_back(ovrin::sw::testing::desktop_bgra(size.width, size.height, i * kScrollPixels));
  }
  return c;
}

struct OurResult {
  double encode_fps = 0, bytes_per_frame = 0, idr_bytes = 0, decode_fps = 0, create_ms = 0;
  std::string error;
};

OurResult run_ours(const Size& size, const Content& content, bool dual, int frames) {
  OurResult r;
  const EncoderConfig config{.width = size.width, .height = size.height,
                             .bitrate = dual ? size.bitrate / 2 : size.bitrate, .framerate = kFramerate,
                             .vbv_ms = 250};
  const auto created = Clock::now();
  auto encoder = ovrin::sw::new_cpu_encoder(config, dual);
  r.create_ms = seconds_since(created) * 1000;
  if (!encoder) {
    r.error = encoder.error().text();
    return r;
  }
  std::vector<ovrin::sw::EncodedFrame> encoded;
  double encode_s = 0;
  double bytes = 0;
  for (int i = 0; i < frames; ++i) {
    const auto& picture = content.frames[static_cast<std::size_t>(i) % content.frames.size()];
    const auto start = Clock::now();
    auto frame = ovrin::sw::encode_cpu_frame(*encoder, picture, false);
    const double took = seconds_since(start);
    if (!frame) {
      r.error = frame.error().text();
      return r;
    }
    const double frame_bytes = static_cast<double>(frame->main.size() + (frame->aux ? frame->aux->size() : 0));
    if (i == 0) {
      r.idr_bytes = frame_bytes;
    } else {
      encode_s += took;
      bytes += frame_bytes;
    }
    encoded.push_back(std::move(*frame));
  }
  r.encode_fps = (frames - 1) / encode_s;
  r.bytes_per_frame = bytes / (frames - 1);

  auto decoder = ovrin::sw::new_cpu_decoder(dual, size.width, size.height);
  if (!decoder) {
    r.error = decoder.error().text();
    return r;
  }
  double decode_s = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    std::optional<std::span<const std::uint8_t>> aux;
    if (encoded[i].aux) aux = std::span<const std::uint8_t>(*encoded[i].aux);
    const auto start = Clock::now();
    auto picture = ovrin::sw::decode_cpu_frame(*decoder, encoded[i].main, aux);
    const double took = seconds_since(start);
    if (!picture || !*picture) {
      r.error = picture ? "a frame gave no picture" : picture.error().text();
      return r;
    }
    if (i > 0) decode_s += took;
  }
  r.decode_fps = static_cast<double>(encoded.size() - 1) / decode_s;
  return r;
}

struct AnchorResult {
  double fps = 0, bytes_per_frame = 0;
  std::string error;
};

// The same frames through swscale (BGRA to the encoder's planar format) and libx264,
// timed per frame like ours, the first (IDR) frame left out.
AnchorResult run_anchor(const Size& size, const Content& content, bool full_chroma, int frames) {
  AnchorResult r;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    r.error = "libavcodec has no libx264";
    return r;
  }
  const AVPixelFormat format = full_chroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec), [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  ctx->width = static_cast<int>(size.width);
  ctx->height = static_cast<int>(size.height);
  ctx->time_base = AVRational{1, static_cast<int>(kFramerate)};
  ctx->framerate = AVRational{static_cast<int>(kFramerate), 1};
  ctx->pix_fmt = format;
  ctx->bit_rate = size.bitrate;
  ctx->thread_count = 0;  // libx264 picks from the processors it may use
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    r.error = "libx264 did not open";
    return r;
  }
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
      sws_getContext(ctx->width, ctx->height, AV_PIX_FMT_BGRA, ctx->width, ctx->height, format, SWS_FAST_BILINEAR,
                     nullptr, nullptr, nullptr),
      sws_freeContext);
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->format = format;
  frame->width = ctx->width;
  frame->height = ctx->height;
  if (!sws || av_frame_get_buffer(frame.get(), 0) < 0) {
    r.error = "swscale or frame set-up failed";
    return r;
  }
  double seconds = 0, bytes = 0;
  for (int i = 0; i < frames; ++i) {
    const auto& picture = content.frames[static_cast<std::size_t>(i) % content.frames.size()];
    const std::uint8_t* source[1] = {picture.data()};
    const int source_stride[1] = {ctx->width * 4};
    const auto start = Clock::now();
    if (av_frame_make_writable(frame.get()) < 0) break;
    sws_scale(sws.get(), source, source_stride, 0, ctx->height, frame->data, frame->linesize);
    frame->pts = i;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) {
      r.error = "libx264 refused a frame";
      return r;
    }
    double frame_bytes = 0;
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      frame_bytes += packet->size;
      av_packet_unref(packet.get());
    }
    const double took = seconds_since(start);
    if (i > 0) {
      seconds += took;
      bytes += frame_bytes;
    }
  }
  r.fps = (frames - 1) / seconds;
  r.bytes_per_frame = bytes / (frames - 1);
  return r;
}

void pin_to_cpus(int count) {
  cpu_set_t available;
  CPU_ZERO(&available);
  sched_getaffinity(0, sizeof available, &available);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &available)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof chosen, &chosen);
}

void run_all(const Options& options, int cpus) {
  pin_to_cpus(cpus);
  std::printf("\n== %d processors (OpenH264 threads per instance: %d) ==\n", cpus,
              ovrin::sw::openh264_encoder_threads());
  std::printf("%-6s %-7s %-10s %9s %11s %10s %9s %11s %8s %9s %10s\n", "size", "content", "mode", "enc fps",
              "B/frame", "IDR B", "dec fps", "x264 fps", "x264 B/f", "fps ratio", "create ms");
  for (const auto& size : options.sizes) {
    for (const bool moving : {false, true}) {
      const Content content = make_content(moving, size);
      for (const bool dual : {false, true}) {
        const OurResult ours = run_ours(size, content, dual, options.frames);
        const AnchorResult anchor = run_anchor(size, content, dual, options.frames);
        const char* mode = dual ? "Dual420" : "Single420";
        if (!ours.error.empty()) {
          std::printf("%-6s %-7s %-10s error: %s\n", size.name, content.name, mode, ours.error.c_str());
          continue;
        }
        char x264_fps[32] = "n/a", x264_bytes[32] = "n/a", ratio[32] = "n/a";
        if (!anchor.error.empty()) std::fprintf(stderr, "libx264: %s\n", anchor.error.c_str());
        if (anchor.error.empty()) {
          std::snprintf(x264_fps, sizeof x264_fps, "%.1f", anchor.fps);
          std::snprintf(x264_bytes, sizeof x264_bytes, "%.0f", anchor.bytes_per_frame);
          std::snprintf(ratio, sizeof ratio, "%.2f", ours.encode_fps / anchor.fps);
        }
        std::printf("%-6s %-7s %-10s %9.1f %11.0f %10.0f %9.1f %11s %8s %9s %10.0f\n", size.name, content.name,
                    mode, ours.encode_fps, ours.bytes_per_frame, ours.idr_bytes, ours.decode_fps, x264_fps,
                    x264_bytes, ratio, ours.create_ms);
        std::fflush(stdout);
      }
    }
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const int all_cpus = CPU_COUNT(&set);

  Options options;
  std::string sizes = "1080p,2160p", cpus = "2,all";
  bool plain_malloc = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--frames") options.frames = std::max(2, std::atoi(argv[i + 1]));
    else if (flag == "--sizes") sizes = argv[i + 1];
    else if (flag == "--cpus") cpus = argv[i + 1];
    else if (flag == "--plain-malloc") plain_malloc = std::string(argv[i + 1]) == "yes";
    else {
      std::fprintf(stderr, "usage: %s [--frames N] [--sizes 360p,1080p,2160p] [--cpus 2,all] [--plain-malloc yes]\n",
                   argv[0]);
      return 2;
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  if (!plain_malloc) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  for (const auto& s : split(sizes)) {
    // 360p at the probe's round-trip bitrate (4 x 640 x 360 x 60 / 10 per stream).
    if (s == "360p") options.sizes.push_back({"360p", 640, 360, 11'059'200});
    else if (s == "1080p") options.sizes.push_back({"1080p", 1920, 1080, 10'000'000});
    else if (s == "2160p") options.sizes.push_back({"2160p", 3840, 2160, 30'000'000});
  }
  for (const auto& c : split(cpus)) options.cpus.push_back(c == "all" ? all_cpus : std::min(all_cpus, std::atoi(c.c_str())));

  std::printf("OpenH264 CPU tier vs libx264 (-preset ultrafast -tune zerolatency), %d frames per case, "
              "%u fps, bitrate 11.06 Mbit/s at 360p, 10 Mbit/s at 1080p and 30 Mbit/s at 2160p (Dual420: half per "
              "stream), %s\n",
              options.frames, kFramerate, plain_malloc ? "plain malloc" : "freed memory kept");
  for (const int count : options.cpus) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      run_all(options, count);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return 0;
}
