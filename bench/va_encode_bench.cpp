// The VA-API encoder's own CPU cost per picture, through the fake libva with its
// recording off (so the figures hold the library's work, not the fake's storage), and
// the coded-data read-back next to a memcpy of the same bytes.
//
//   build/bench/va_encode_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <ovrin-va/encoder.hpp>
#include <ovrin-va/fake_va.hpp>

#include "alloc_counter.hpp"

namespace {

using namespace ovrin::va;
using Bytes = std::vector<std::uint8_t>;

// A 1080p encoder on the fake with its first picture done, so the next one is a P picture.
struct Rig {
  Rig() {
    fake.recording = false;
    display = *open_va_display("/dev/null", fake.api());
    encoder.emplace(*new_va_encoder(display, *query_va_caps(*display), EncoderConfig{1920, 1080, 8'000'000, 60, 100}));
    auto first = submit_va_encode(*encoder, false);
    benchmark::DoNotOptimize(first);
  }
  FakeVa fake;
  SharedVaDisplay display;
  std::optional<VaEncoder> encoder;
};

// One picture's submit and the release of its buffers, which the read would do.
void submit(benchmark::State& state, bool keyframe) {
  Rig rig;
  for (auto _ : state) {
    auto pending = submit_va_encode(*rig.encoder, keyframe);
    benchmark::DoNotOptimize(pending);
  }
}

void BM_SubmitPPicture(benchmark::State& state) { submit(state, false); }
void BM_SubmitIdrPicture(benchmark::State& state) { submit(state, true); }

const Bytes& coded_100kb() {
  static const Bytes bytes = [] {
    Bytes b(100'000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    b[0] = 0;
    b[1] = 0;
    b[2] = 0;
    b[3] = 1;
    b[4] = 0x41;
    return b;
  }();
  return bytes;
}

void BM_ReadCoded100KB(benchmark::State& state) {
  Rig rig;
  rig.fake.coded_segments = {{coded_100kb(), 0}};
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = ovrin::bench::allocation_count();
    auto unit = read_va_coded(*rig.encoder, PendingEncode{});
    allocations = ovrin::bench::allocation_count() - before;
    benchmark::DoNotOptimize(unit->bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coded_100kb().size()));
  state.counters["allocations"] = static_cast<double>(allocations);
}

// The anchor: the same bytes copied into a buffer that already exists.
void BM_Memcpy100KB(benchmark::State& state) {
  const Bytes& source = coded_100kb();
  Bytes target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

BENCHMARK(BM_SubmitPPicture);
BENCHMARK(BM_SubmitIdrPicture);
BENCHMARK(BM_ReadCoded100KB);
BENCHMARK(BM_Memcpy100KB);

}  // namespace

BENCHMARK_MAIN();
