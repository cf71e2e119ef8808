// The VA-API decoder's own CPU cost per access unit, through the fake libva (recording
// off, buffer contents still copied as libva copies them), split into header parsing and
// the rest (bookkeeping, parameter buffers, render calls), next to libavcodec's software
// decode of the same units (one thread) and a memcpy of each unit; then the cost of a
// stream reopen on a changed SPS.
//
//   build/bench/va_decode_bench [rounds]
//
// The streams are the 1080p samples of the H.264 tests (x264 with three references and
// weighted prediction, OpenH264), made on first use.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ovrin-va/decoder.hpp>
#include <ovrin-va/fake_va.hpp>
#include <ovrin-va/h264/annexb.hpp>
#include <ovrin-va/h264/parser.hpp>
#include <ovrin-va/h264/writer.hpp>

#include "h264/samples.hpp"

namespace {

using namespace ovrin::va;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

enum Kind { Idr = 0, P = 1 };

struct Unit {
  Bytes bytes;
  Kind kind = P;
};

struct Sums {
  std::size_t count = 0;
  double parse_ns = 0;
  double total_ns = 0;
  double software_ns = 0;
  double copy_ns = 0;
};

double since(Clock::time_point start) { return std::chrono::duration<double, std::nano>(Clock::now() - start).count(); }

std::vector<Unit> load(const std::string& name) {
  std::vector<Unit> units;
  for (Bytes& bytes : ovrin::va::testing::access_units(ovrin::va::testing::read_file(ovrin::va::testing::sample(name)))) {
    Unit unit{std::move(bytes), P};
    for (const NalUnit& nal : split_annexb(unit.bytes)) {
      if (nal.nal_unit_type == 5) unit.kind = Idr;
    }
    units.push_back(std::move(unit));
  }
  return units;
}

Sps first_sps(const std::vector<Unit>& units) {
  for (const NalUnit& nal : split_annexb(units.front().bytes)) {
    if (nal.nal_unit_type == 7) return *parse_sps(nal.data);
  }
  throw std::runtime_error("the stream starts without an SPS");
}

struct FakeDisplay {
  FakeDisplay() {
    fake.recording = false;
    fake.copy_buffer_data = true;
    display = *open_va_display("/dev/null", fake.api());
  }
  FakeVa fake;
  SharedVaDisplay display;
};

VaDecoder make_decoder(const FakeDisplay& rig, const Sps& sps) {
  const FrameCropping crop = sps.frame_cropping.value_or(FrameCropping{});
  const std::uint32_t width = (sps.pic_width_in_mbs_minus1 + 1) * 16 - 2 * (crop.frame_crop_left_offset + crop.frame_crop_right_offset);
  const std::uint32_t height =
      (sps.pic_height_in_map_units_minus1 + 1) * 16 - 2 * (crop.frame_crop_top_offset + crop.frame_crop_bottom_offset);
  auto decoder = new_va_decoder(rig.display, *query_va_caps(*rig.display), width, height);
  if (!decoder) throw std::runtime_error(decoder.error().text());
  return std::move(*decoder);
}

// What the decoder reads of a unit before it builds anything: the split and every slice header.
void time_parsing(const std::vector<Unit>& units, int rounds, Sums* sums) {
  std::optional<Sps> sps;
  std::optional<Pps> pps;
  for (const NalUnit& nal : split_annexb(units.front().bytes)) {
    if (nal.nal_unit_type == 7) sps = *parse_sps(nal.data);
    if (nal.nal_unit_type == 8) pps = *parse_pps(nal.data, &*sps);
  }
  std::size_t parsed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Unit& unit : units) {
      const auto start = Clock::now();
      for (const NalUnit& nal : split_annexb(unit.bytes)) {
        if (nal.nal_unit_type == 1 || nal.nal_unit_type == 5) parsed += parse_slice_header(nal.data, *sps, *pps).has_value();
      }
      if (round > 0) sums[unit.kind].parse_ns += since(start);
    }
  }
  if (parsed == 0) throw std::runtime_error("no slice parsed");
}

void time_decoding(const std::vector<Unit>& units, int rounds, Sums* sums) {
  FakeDisplay rig;
  VaDecoder decoder = make_decoder(rig, first_sps(units));
  for (int round = 0; round < rounds; ++round) {
    for (const Unit& unit : units) {
      const auto start = Clock::now();
      auto index = decode_va_access_unit(decoder, unit.bytes);
      const double ns = since(start);
      if (!index) throw std::runtime_error(index.error().text());
      // The first round warms up and opens the stream; a reopen is measured on its own.
      if (round == 0) continue;
      sums[unit.kind].total_ns += ns;
      ++sums[unit.kind].count;
    }
  }
}

void time_software(const std::vector<Unit>& units, int rounds, Sums* sums) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) != 0) throw std::runtime_error("avcodec_open2");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (int round = 0; round < rounds; ++round) {
    for (const Unit& unit : units) {
      packet->data = const_cast<std::uint8_t*>(unit.bytes.data());
      packet->size = static_cast<int>(unit.bytes.size());
      const auto start = Clock::now();
      if (avcodec_send_packet(context, packet) != 0) throw std::runtime_error("avcodec_send_packet");
      while (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
      if (round > 0) sums[unit.kind].software_ns += since(start);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

void time_copy(const std::vector<Unit>& units, int rounds, Sums* sums) {
  constexpr int repeats = 16;  // a single small copy is close to the clock's resolution
  Bytes target;
  for (int round = 0; round < rounds; ++round) {
    for (const Unit& unit : units) {
      target.resize(unit.bytes.size());
      const auto start = Clock::now();
      for (int i = 0; i < repeats; ++i) {
        std::memcpy(target.data(), unit.bytes.data(), unit.bytes.size());
        asm volatile("" : : "r"(target.data()) : "memory");
      }
      if (round > 0) sums[unit.kind].copy_ns += since(start) / repeats;
    }
  }
}

// Two SPS that differ only in max_num_ref_frames, taken in turn: every one reopens.
double reopen_us(const std::vector<Unit>& units, int rounds) {
  Sps a = first_sps(units);
  a.vui_parameters_present_flag = false;
  Sps b = a;
  b.max_num_ref_frames = static_cast<std::uint8_t>(a.max_num_ref_frames == 16 ? 15 : a.max_num_ref_frames + 1);
  const Bytes unit_a = parameter_set_nal(7, write_sps(a), true);
  const Bytes unit_b = parameter_set_nal(7, write_sps(b), true);
  FakeDisplay rig;
  VaDecoder decoder = make_decoder(rig, a);
  const int reopens = rounds * 20;
  const auto start = Clock::now();
  for (int i = 0; i < reopens; ++i) {
    auto opened = decode_va_access_unit(decoder, i % 2 == 0 ? unit_a : unit_b);
    if (!opened) throw std::runtime_error(opened.error().text());
  }
  const double us = since(start) / 1000.0 / reopens;
  if (stream_generation(decoder) != static_cast<std::uint64_t>(reopens)) throw std::runtime_error("a unit did not reopen");
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  // One more round than asked: the first only warms up.
  const int rounds = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 20) + 1;
  fmt::print("{:<20} {:<4} {:>6} {:>9} {:>9} {:>9} {:>11} {:>9} {:>8} {:>9}\n", "stream", "type", "units", "parse us",
             "buffers", "total us", "libavcodec", "memcpy", "vs sw", "vs copy");
  for (const std::string name : {"e", "openh264_1920x1080"}) {
    const std::vector<Unit> units = load(name);
    Sums sums[2];
    time_parsing(units, rounds, sums);
    time_decoding(units, rounds, sums);
    time_software(units, rounds, sums);
    time_copy(units, rounds, sums);
    const std::string label = name == "e" ? "x264 1080p refs 3" : "OpenH264 1080p";
    for (const Kind kind : {P, Idr}) {
      const Sums& s = sums[kind];
      if (s.count == 0) continue;
      const double n = static_cast<double>(s.count);
      const double parse = s.parse_ns / n / 1000.0;
      const double total = s.total_ns / n / 1000.0;
      const double software = s.software_ns / n / 1000.0;
      const double copy = s.copy_ns / n / 1000.0;
      fmt::print("{:<20} {:<4} {:>6} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.1f} {:>9.2f} {:>7.2f}% {:>8.2f}x\n", label,
                 kind == P ? "P" : "IDR", s.count, parse, total - parse, total, software, copy, 100.0 * total / software,
                 total / copy);
    }
    fmt::print("{:<20} reopen on a changed SPS: {:.2f} us (fake surfaces and context)\n", label, reopen_us(units, rounds));
  }
  return 0;
}
