// The client's CPU frame path per picture: OpenH264 decode, conversion (Single420) or
// recombine and conversion (Dual420) into a pooled buffer, and the hand-off through the
// frames channel back to the pool, next to libavcodec's h264 decoder (one thread) and
// libyuv's I420ToARGB on the same access units (both streams for Dual420). Then the
// CPU upscale's output rate next to a memcpy of the same size on the same workers.
//   build/bench/client_decode_bench [FRAMES]          (taskset -c 0,1 for two cores)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <fmt/format.h>
#include <libyuv.h>
#include <ovrin-net/frames.hpp>
#include <ovrin-sw/cpu_decoder.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-sw/pool.hpp>

#include "desktop_bgra.hpp"
#include "upscale.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ovrin::sw::EncodedFrame;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<EncodedFrame> encode(std::uint32_t w, std::uint32_t h, bool dual, int frames) {
  auto encoder = ovrin::sw::new_cpu_encoder({w, h, 12'000'000, 60, 1000}, dual);
  std::vector<EncodedFrame> out;
  for (int i = 0; i < frames && encoder; ++i) {
    auto frame = ovrin::sw::encode_cpu_frame(*encoder, ovrin::sw::testing::desktop_bgra(w, h, static_cast<std::uint32_t>(i) * 3),
                                             i == 0);
    if (frame) out.push_back(std::move(*frame));
  }
  return out;
}

struct ClientTimes {
  double decode = 0;     // OpenH264 alone (Dual420: both streams side by side), ms per picture
  double total = 0;      // decode + conversion into the pooled buffer
  double hand_off = 0;   // channel round trip and return to the pool
};

ClientTimes client_path(const std::vector<EncodedFrame>& frames, std::uint32_t w, std::uint32_t h, bool dual) {
  ClientTimes t;
  {
    auto main = ovrin::sw::new_openh264_decoder();
    auto aux = ovrin::sw::new_openh264_decoder();
    const auto t0 = Clock::now();
    for (const auto& f : frames) {
      // As the client does: the aux stream beside the main one.
      if (dual) {
        ovrin::sw::run_side_by_side(
            ovrin::sw::shared_pool(), [&] { (void)main->decode(f.main); }, [&] { (void)aux->decode(*f.aux); });
      } else {
        (void)main->decode(f.main);
      }
    }
    t.decode = ms_since(t0) / static_cast<double>(frames.size());
  }
  auto decoder = ovrin::sw::new_cpu_decoder(dual, w, h);
  auto pool = ovrin::net::FramePool::create();
  auto [tx, rx] = ovrin::net::make_frames_channel();
  double hand_off = 0;
  const auto t0 = Clock::now();
  for (const auto& f : frames) {
    auto spare = pool->take(std::size_t{w} * h * 4);
    std::optional<std::span<const std::uint8_t>> aux;
    if (f.aux) aux = std::span<const std::uint8_t>(*f.aux);
    auto picture = ovrin::sw::decode_cpu_frame(*decoder, f.main, aux, spare);
    if (!picture || !*picture) continue;
    const auto h0 = Clock::now();
    (void)tx.try_send(ovrin::net::FrameItem{
        ovrin::net::DecodedFrame{ovrin::net::PooledFrame(std::move((*picture)->data), pool, w, h)}, {}});
    (void)rx.try_recv();  // the window takes it and releases it at once
    hand_off += ms_since(h0);
  }
  t.total = ms_since(t0) / static_cast<double>(frames.size());
  t.hand_off = hand_off / static_cast<double>(frames.size());
  return t;
}

// libavcodec's h264 decoder on one thread, plus libyuv's I420ToARGB per stream.
double anchor_path(const std::vector<EncodedFrame>& frames, std::uint32_t w, std::uint32_t h, bool dual) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  auto open = [&] {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    return ctx;
  };
  AVCodecContext* contexts[2] = {open(), dual ? open() : nullptr};
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::uint8_t> argb(std::size_t{w} * h * 4);
  const auto t0 = Clock::now();
  for (const auto& f : frames) {
    for (int s = 0; s < (dual ? 2 : 1); ++s) {
      const auto& unit = s == 0 ? f.main : *f.aux;
      packet->data = const_cast<std::uint8_t*>(unit.data());  // NOLINT: libavcodec's signature
      packet->size = static_cast<int>(unit.size());
      avcodec_send_packet(contexts[s], packet);
      while (avcodec_receive_frame(contexts[s], frame) == 0) {
        libyuv::I420ToARGB(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                           frame->linesize[2], argb.data(), static_cast<int>(w * 4), static_cast<int>(w),
                           static_cast<int>(h));
      }
    }
  }
  const double per = ms_since(t0) / static_cast<double>(frames.size());
  av_frame_free(&frame);
  av_packet_free(&packet);
  for (auto* c : contexts) {
    if (c) avcodec_free_context(&c);
  }
  return per;
}

void upscale_rates() {
  auto& workers = ovrin::sw::shared_pool();
  auto pool = ovrin::net::FramePool::create();
  fmt::print("\nupscale (output GB/s, {} worker threads):\n", workers.threads());
  for (const auto& [w, h] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
    for (const std::uint32_t zoom : {2U, 3U}) {
      const std::size_t out_bytes = std::size_t{w} * zoom * h * zoom * 4;
      constexpr int kRuns = 20;
      std::vector<ovrin::proto::BgraFrame> sources;  // made before the clock starts
      for (int i = 0; i < kRuns; ++i) sources.push_back({std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7), w, h});
      auto t0 = Clock::now();
      for (auto& source : sources) {
        auto out = ovrin::net::upscale_bgra_frame(std::move(source), zoom, pool, workers);
      }
      const double up = static_cast<double>(out_bytes) * kRuns / (ms_since(t0) / 1000) / 1e9;
      std::vector<std::uint8_t> a(out_bytes, 1), b(out_bytes);
      const std::size_t rows = std::size_t{h} * zoom;
      const std::size_t row = out_bytes / rows;
      t0 = Clock::now();
      for (int i = 0; i < kRuns; ++i) {
        workers.for_each(rows, [&](std::size_t begin, std::size_t end) {
          std::memcpy(b.data() + begin * row, a.data() + begin * row, (end - begin) * row);
        });
      }
      const double copy = static_cast<double>(out_bytes) * kRuns / (ms_since(t0) / 1000) / 1e9;
      fmt::print("  {}x{} zoom {}: {:6.2f} GB/s   memcpy {:6.2f} GB/s   ratio {:.2f} (goal >= 0.7)\n", w, h, zoom, up,
                 copy, up / copy);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  fmt::print("{:<10} {:<10} {:>9} {:>11} {:>9} {:>9} {:>11} {:>7} {:>8}\n", "size", "chroma", "decode", "conv/recomb",
             "hand-off", "client", "anchor", "ratio", "fps");
  for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}, std::pair{2560u, 1440u},
                            std::pair{3840u, 2160u}}) {
    for (const bool dual : {false, true}) {
      const auto units = encode(w, h, dual, frames);
      const auto client = client_path(units, w, h, dual);
      const double anchor = anchor_path(units, w, h, dual);
      fmt::print("{:<10} {:<10} {:>7.2f}ms {:>9.2f}ms {:>7.3f}ms {:>7.2f}ms {:>9.2f}ms {:>7.2f} {:>8.1f}\n",
                 fmt::format("{}x{}", w, h), dual ? "Dual420" : "Single420", client.decode,
                 client.total - client.decode, client.hand_off, client.total + client.hand_off, anchor,
                 (client.total + client.hand_off) / anchor, 1000 / (client.total + client.hand_off));
    }
  }
  fmt::print("(ratio = client / anchor, goal <= 1.3; anchor = libavcodec h264 on one thread + libyuv I420ToARGB)\n");
  upscale_rates();
  return 0;
}
