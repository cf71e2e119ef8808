// The H.264 bitstream code next to its anchors: split_annexb next to memchr over the
// same bytes, the whole-stream header pass next to libavcodec's H.264 parser, and the
// per-slice parse and write.
//
//   build/bench/h264_bench
//
// The 1080p stream is made at start-up by ffmpeg (libx264, default preset); the big
// units stand in for coded slices with random bytes, escaped as an encoder would.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <ovrin-va/encoder_params.hpp>
#include <ovrin-va/h264/annexb.hpp>
#include <ovrin-va/h264/parser.hpp>
#include <ovrin-va/h264/writer.hpp>

#include "alloc_counter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace ovrin::va;
using ovrin::bench::allocated;

// One NAL unit of `size` bytes: a start code, the header, random slice data escaped.
Bytes coded_unit(std::size_t size, std::uint8_t header) {
  std::mt19937 random(size);
  Bytes rbsp(size);
  for (auto& byte : rbsp) byte = static_cast<std::uint8_t>(random());
  Bytes unit{0, 0, 0, 1};
  const Bytes nal = nal_unit(header >> 5, header & 0x1F, rbsp);
  unit.insert(unit.end(), nal.begin(), nal.end());
  unit.resize(size);
  return unit;
}

const Bytes& idr_4mib() {
  static const Bytes unit = coded_unit(4u << 20, 0x65);
  return unit;
}
const Bytes& p_100kb() {
  static const Bytes unit = coded_unit(100'000, 0x41);
  return unit;
}

const Bytes& stream_1080p() {
  static const Bytes stream = [] {
    char path[] = "/tmp/h264_bench_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    const std::string command = std::string(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 "
        "-frames:v 120 -c:v libx264 -f h264 ") + path;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    std::remove(path);
    return bytes;
  }();
  return stream;
}

void split(benchmark::State& state, const Bytes& bytes) {
  std::size_t units = 0;
  std::size_t allocated_per_call = 0;
  for (auto _ : state) {
    const std::size_t before = allocated();
    auto found = split_annexb(bytes);
    allocated_per_call = allocated() - before;
    units = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["units"] = static_cast<double>(units);
  state.counters["alloc_bytes"] = static_cast<double>(allocated_per_call);
}

// The anchor: one memchr pass for the 01 byte of every start code.
void memchr_pass(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    std::size_t hits = 0;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (const void* hit = std::memchr(p, 0x01, static_cast<std::size_t>(end - p))) {
      ++hits;
      p = static_cast<const std::uint8_t*>(hit) + 1;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_SplitAnnexB_Idr4MiB(benchmark::State& state) { split(state, idr_4mib()); }
void BM_Memchr_Idr4MiB(benchmark::State& state) { memchr_pass(state, idr_4mib()); }
void BM_SplitAnnexB_P100KB(benchmark::State& state) { split(state, p_100kb()); }
void BM_Memchr_P100KB(benchmark::State& state) { memchr_pass(state, p_100kb()); }

// Split, then every SPS, PPS and slice header parsed.
void BM_HeaderPass_Stream1080p(benchmark::State& state) {
  const Bytes& stream = stream_1080p();
  std::size_t slices = 0;
  for (auto _ : state) {
    std::optional<Sps> sps;
    std::optional<Pps> pps;
    slices = 0;
    for (const NalUnit& unit : split_annexb(stream)) {
      if (unit.nal_unit_type == 7) {
        sps = *parse_sps(unit.data);
      } else if (unit.nal_unit_type == 8) {
        pps = *parse_pps(unit.data, &*sps);
      } else if (unit.nal_unit_type == 1 || unit.nal_unit_type == 5) {
        auto header = parse_slice_header(unit.data, *sps, *pps);
        slices += header.has_value();
      }
    }
    benchmark::DoNotOptimize(slices);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["slices"] = static_cast<double>(slices);
}

// The anchor: libavcodec's H.264 parser over the same stream (it finds the frame
// boundaries by reading every slice header too).
void BM_AvParser_Stream1080p(benchmark::State& state) {
  const Bytes& stream = stream_1080p();
  Bytes padded(stream);
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::size_t frames = 0;
  for (auto _ : state) {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    frames = 0;
    const std::uint8_t* data = padded.data();
    int left = static_cast<int>(stream.size());
    std::uint8_t* out = nullptr;
    int out_size = 0;
    while (left > 0) {
      const int used = av_parser_parse2(parser, context, &out, &out_size, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      data += used;
      left -= used;
      frames += out_size > 0;
    }
    av_parser_parse2(parser, context, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    frames += out_size > 0;
    av_parser_close(parser);
    avcodec_free_context(&context);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = static_cast<double>(frames);
}

struct SliceFixture {
  Sps sps;
  Pps pps;
  Bytes slice;  // a P slice of the 1080p stream
};

const SliceFixture& p_slice() {
  static const SliceFixture fixture = [] {
    SliceFixture f;
    for (const NalUnit& unit : split_annexb(stream_1080p())) {
      if (unit.nal_unit_type == 7) f.sps = *parse_sps(unit.data);
      if (unit.nal_unit_type == 8) f.pps = *parse_pps(unit.data, &f.sps);
      if (unit.nal_unit_type == 1) {
        auto header = parse_slice_header(unit.data, f.sps, f.pps);
        if (header && header->slice_type == slice_type_p) {
          f.slice.assign(unit.data.begin(), unit.data.end());
          break;
        }
      }
    }
    return f;
  }();
  return fixture;
}

void BM_ParseSliceHeader(benchmark::State& state) {
  const SliceFixture& f = p_slice();
  for (auto _ : state) {
    auto header = parse_slice_header(f.slice, f.sps, f.pps);
    benchmark::DoNotOptimize(header);
  }
}

// What the encoder does per picture: a P slice header with 16-bit frame_num and POC,
// then its NAL unit.
void BM_WriteSliceHeaderAndNalUnit(benchmark::State& state) {
  const Sps sps = encoder_sps(1920, 1080);
  const Pps pps = encoder_pps();
  SliceHeader h = slice_header(PictureSetup{});
  std::uint32_t picture = 0;
  for (auto _ : state) {
    h.frame_num = picture & 0xFFFF;
    h.pic_order_cnt_lsb = picture & 0xFFFF;
    ++picture;
    const BitWriter written = write_slice_header(h, sps, pps);
    auto unit = nal_unit(3, 1, written.bytes);
    benchmark::DoNotOptimize(unit.data());
  }
}

BENCHMARK(BM_SplitAnnexB_Idr4MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memchr_Idr4MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitAnnexB_P100KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memchr_P100KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeaderPass_Stream1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AvParser_Stream1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSliceHeader);
BENCHMARK(BM_WriteSliceHeaderAndNalUnit);

}  // namespace

BENCHMARK_MAIN();
