// Encode and decode cost per message of the messages sent most often: VideoFrame and
// FrameAck once per picture, Hello once per connection.
//
//   build/bench/codec_bench        (ns per message in the "Time" column)

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/protocol.hpp>
#include <ovrin-proto/server_msg.hpp>

namespace {

using namespace ovrin::proto;

ServerMsg video_frame() {
  return ServerMsg::VideoFrame{123456, 1'734'000'000'000'000ULL, false,
                               {Rect{0, 0, 2560, 1440}}, 48213, 9120};
}

ClientMsg frame_ack() { return ClientMsg::FrameAck{123456, 1'734'000'000'123ULL}; }

ClientMsg hello() {
  // A realistic keymap is a few tens of kilobytes of text.
  std::string keymap = "xkb_keymap {\n";
  // Appends whole lines until the text reaches at least 60,000 characters, so it ends slightly
  // over that before the closing brace.
  while (keymap.size() < 60'000) {
    keymap += "    key <AE01> { [ 1, exclam, onesuperior, exclamdown ] };\n";
  }
  keymap += "};\n";
  return ClientMsg::Hello{PROTOCOL_VERSION, std::move(keymap),
                          ClientCaps{{VideoCodec::H264}, 7680, 4320,
                                     {ChromaMode::Dual420, ChromaMode::Single420},
                                     {"lock-state"}}};
}

template <class Msg, class Encode>
void bench_encode(benchmark::State& state, const Msg& msg, Encode encode) {
  // The buffer lives outside the timed loop and clear() keeps its capacity, so once the first
  // iteration has grown it, later iterations do not pay for that growth if encode appends into it.
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    encode(msg, out);
    // DoNotOptimize and ClobberMemory together make the encoded bytes count as used and written to
    // memory, so the compiler cannot drop the encode call as dead work.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Uses the size from the last iteration; every iteration encodes the same message, so each one
  // produced that many bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

template <class Msg, class Encode, class Decode>
void bench_decode(benchmark::State& state, const Msg& msg, Encode encode, Decode decode) {
  std::vector<std::uint8_t> body;
  // The body is encoded once before the loop, so only decoding is timed.
  encode(msg, body);
  for (auto _ : state) {
    auto decoded = decode(body);
    // Marks each decoded message as used, so the decode is not optimised away.
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_EncodeVideoFrame(benchmark::State& state) {
  bench_encode(state, video_frame(), encode_server_msg);
}
void BM_DecodeVideoFrame(benchmark::State& state) {
  bench_decode(state, video_frame(), encode_server_msg, decode_server_msg);
}
void BM_EncodeFrameAck(benchmark::State& state) {
  bench_encode(state, frame_ack(), encode_client_msg);
}
void BM_DecodeFrameAck(benchmark::State& state) {
  bench_decode(state, frame_ack(), encode_client_msg, decode_client_msg);
}
void BM_EncodeHello(benchmark::State& state) { bench_encode(state, hello(), encode_client_msg); }
void BM_DecodeHello(benchmark::State& state) {
  bench_decode(state, hello(), encode_client_msg, decode_client_msg);
}

// Registration order is the order of the report rows: the once-per-picture messages first, then
// Hello.
BENCHMARK(BM_EncodeVideoFrame);
BENCHMARK(BM_DecodeVideoFrame);
BENCHMARK(BM_EncodeFrameAck);
BENCHMARK(BM_DecodeFrameAck);
BENCHMARK(BM_EncodeHello);
BENCHMARK(BM_DecodeHello);

}  // namespace

BENCHMARK_MAIN();
