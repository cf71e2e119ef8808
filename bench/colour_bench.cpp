// Megapixels per second of the CPU colour drivers at 720p, 1080p and 4K, portable and AVX2, on
// 1, 2 and all threads, next to libyuv doing the nearest equivalent work in the same run.
// libyuv is only a yardstick here; it converts single-threaded with its own matrices.
//
//   build/bench/colour_bench                      # everything, then the side-by-side table
//   build/bench/colour_bench --benchmark_filter=dual420
//   build/bench/colour_bench --benchmark_repetitions=5   # table shows the best of five
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>
#include <unistd.h>

#include "ovrin-sw/convert.hpp"

namespace {

using ovrin::sw::Exec;
using ovrin::sw::Isa;
using ovrin::sw::WorkerPool;
using Bytes = std::vector<std::uint8_t>;

struct Size {
  int w;
  int h;
  std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
// The three widths differ, which the width-keyed input cache relies on.
const Size kSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};

// Inputs of one size, made once: a noisy BGRA picture, its 4:4:4 and 4:2:0 forms and its
// Dual420 pictures.
struct Inputs {
  Bytes bgra;
  ovrin::proto::Yuv444Frame yuv444;
  ovrin::proto::I420Frame i420;
  ovrin::proto::I420Pair pair;
};

// Builds each size's inputs on first request and keeps them in a function-local static map for the
// rest of the run. run_ours and run_libyuv call this before their timed loops, so building the
// inputs is never timed. The map is keyed by width alone.
const Inputs& inputs(const Size& s) {
  static std::map<int, Inputs> cache;
  auto [it, fresh] = cache.try_emplace(s.w);
  if (fresh) {
    // A fixed seed gives the same noisy bytes, alpha included, on every run, so results stay
    // comparable between runs.
    std::mt19937 rng(42);
    it->second.bgra.resize(static_cast<std::size_t>(s.w) * s.h * 4);
    for (auto& b : it->second.bgra) b = static_cast<std::uint8_t>(rng());
    it->second.yuv444 = ovrin::sw::bgra_to_yuv444(it->second.bgra, s.w * 4u, s.w, s.h);
    it->second.i420 = ovrin::sw::bgra_to_i420(it->second.bgra, s.w * 4u, s.w, s.h);
    // The Dual420 pair is derived from the 4:4:4 picture with a default Exec, as the Split
    // benchmark input.
    it->second.pair = ovrin::sw::split_yuv444_to_i420_pair(it->second.yuv444, Exec{});
  }
  return it->second;
}

void count_pixels(benchmark::State& state, const Size& s) {
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(s.w) * s.h * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

enum class Op { BgraToI420, BgraToYuv444, Split, I420ToBgra, Yuv444ToBgra, Dual420, Dual420Stepwise, Dual420ToBgra };
struct OpInfo {
  Op op;
  const char* name;
};
// These names appear in the registered benchmark names and in the table lookups, so each must stay
// identical in both places.
const OpInfo kOps[] = {{Op::BgraToI420, "bgra_to_i420"},
                       {Op::BgraToYuv444, "bgra_to_yuv444"},
                       {Op::Split, "split_yuv444_to_i420_pair"},
                       {Op::I420ToBgra, "i420_to_bgra"},
                       {Op::Yuv444ToBgra, "yuv444_to_bgra"},
                       {Op::Dual420, "dual420"},
                       {Op::Dual420Stepwise, "dual420_stepwise"},
                       {Op::Dual420ToBgra, "dual420_to_bgra"}};

void run_ours(benchmark::State& state, Op op, Size s, Exec exec) {
  const Inputs& in = inputs(s);
  const auto w = static_cast<std::size_t>(s.w);
  const auto h = static_cast<std::size_t>(s.h);
  // Outputs live across iterations, as in the server and client loops.
  ovrin::proto::I420Frame i420(w, h);
  ovrin::proto::Yuv444Frame yuv444(w, h);
  ovrin::proto::I420Pair pair{ovrin::proto::I420Frame(w, h), ovrin::proto::I420Frame(w, h)};
  Bytes bgra(w * h * 4);
  for (auto _ : state) {
    switch (op) {
      case Op::BgraToI420:
        ovrin::sw::bgra_to_i420(in.bgra, w * 4, w, h, i420, exec);
        break;
      case Op::BgraToYuv444:
        ovrin::sw::bgra_to_yuv444(in.bgra, w * 4, w, h, yuv444, exec);
        break;
      case Op::Split:
        ovrin::sw::split_yuv444_to_i420_pair(in.yuv444, pair, exec);
        break;
      case Op::I420ToBgra:
        // The 4:2:0 chroma planes are half as wide, so their stride is w / 2; for 1280 that is
        // 640.
        ovrin::sw::i420_to_bgra(in.i420.y, w, in.i420.u, w / 2, in.i420.v, w / 2, w, h, bgra,
                                exec);
        break;
      case Op::Yuv444ToBgra:
        ovrin::sw::yuv444_to_bgra(in.yuv444, bgra, exec);
        break;
      case Op::Dual420:  // the server's Dual420 step, in one pass
        ovrin::sw::bgra_to_i420_pair(in.bgra, w * 4, w, h, pair, exec);
        break;
      case Op::Dual420Stepwise:  // the same bytes through the 4:4:4 picture
        ovrin::sw::bgra_to_yuv444(in.bgra, w * 4, w, h, yuv444, exec);
        ovrin::sw::split_yuv444_to_i420_pair(yuv444, pair, exec);
        break;
      case Op::Dual420ToBgra:  // the client's Dual420 step after decoding
        ovrin::sw::dual420_to_bgra(ovrin::sw::planes_of(in.pair.main), ovrin::sw::planes_of(in.pair.aux), w, h, bgra,
                                   exec);
        break;
    }
    // Forces the outputs to count as written, so the conversion is not removed as unused work.
    benchmark::ClobberMemory();
  }
  count_pixels(state, s);
}

enum class YuvOp { ARGBToI420, I420ToARGB, ARGBToI444, I444ToARGB };

void run_libyuv(benchmark::State& state, YuvOp op, Size s) {
  const Inputs& in = inputs(s);
  const int w = s.w;
  const int h = s.h;
  const auto area = static_cast<std::size_t>(w) * h;
  // All three planes are full-size so the 4:4:4 conversions fit; the 4:2:0 ones use only a quarter
  // of u and v.
  Bytes y(area), u(area), v(area), bgra(area * 4);
  for (auto _ : state) {
    switch (op) {
      case YuvOp::ARGBToI420:
        // libyuv's ARGB names a little-endian 32-bit word whose bytes in memory run B, G, R, A,
        // which is the layout of the bgra buffers.
        libyuv::ARGBToI420(in.bgra.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2,
                           w, h);
        break;
      case YuvOp::I420ToARGB:
        libyuv::I420ToARGB(in.i420.y.data(), w, in.i420.u.data(), w / 2, in.i420.v.data(), w / 2,
                           bgra.data(), w * 4, w, h);
        break;
      case YuvOp::ARGBToI444:
        libyuv::ARGBToI444(in.bgra.data(), w * 4, y.data(), w, u.data(), w, v.data(), w, w, h);
        break;
      case YuvOp::I444ToARGB:
        libyuv::I444ToARGB(in.yuv444.y.data(), w, in.yuv444.u.data(), w, in.yuv444.v.data(), w,
                           bgra.data(), w * 4, w, h);
        break;
    }
    benchmark::ClobberMemory();
  }
  count_pixels(state, s);
}

// libyuv's nearest equivalent of each of our drivers: for the one-pass Dual420 steps, the
// 4:4:4 conversion that carries the same bytes.
const char* libyuv_peer(Op op) {
  // Split and Dual420Stepwise have no libyuv counterpart; for them the table prints dashes in the
  // libyuv columns.
  switch (op) {
    case Op::BgraToI420:
      return "ARGBToI420";
    case Op::BgraToYuv444:
    case Op::Dual420:
      return "ARGBToI444";
    case Op::I420ToBgra:
      return "I420ToARGB";
    case Op::Yuv444ToBgra:
    case Op::Dual420ToBgra:
      return "I444ToARGB";
    case Op::Split:
    case Op::Dual420Stepwise:
      return nullptr;
  }
  // Reached only if op holds a value outside the listed enumerators.
  return nullptr;
}

// mps is the MP/s counter; ms is the real time per iteration in the benchmark's unit, which is
// milliseconds here.
struct Result {
  double mps = 0;
  double ms = 0;
};

// Prints as the console reporter does and keeps every run's figures for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so saved output stays readable.
  TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
  // Skips failed runs and aggregate rows such as mean and median from repetitions, because only
  // RT_Iteration rows are real measurements.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Result r;
      if (auto it = run.counters.find("MP/s"); it != run.counters.end()) r.mps = it->second.value;
      r.ms = run.GetAdjustedRealTime();
      // With --benchmark_repetitions the table keeps each benchmark's best repetition,
      // the one least disturbed by whatever else the machine was doing.
      Result& best = results[run.run_name.function_name];
      // Because the entry starts at 0 MP/s, the first run with a positive rate always replaces it.
      if (r.mps > best.mps) best = r;
    }
    // Forwarding after recording keeps the normal console output unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Result> results;
};

// For example "ours/dual420/1920x1080/<isa name>/t2"; registration and the table both build names
// here, so they always agree.
std::string ours_name(const char* op, const Size& s, Isa isa, int threads) {
  return std::string("ours/") + op + "/" + s.name() + "/" + ovrin::sw::isa_name(isa) + "/t" +
         std::to_string(threads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Any flag that benchmark::Initialize did not consume ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // hardware_concurrency may return 0, hence the floor of 1. One thread gives {1}, two give {1,
  // 2}, eight give {1, 2, 8}.
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> thread_counts{1};
  if (all >= 2) thread_counts.push_back(2);
  if (all > 2) thread_counts.push_back(all);
  // One pool per thread count, owned by main until it returns, so the raw pool pointers held by
  // each Exec stay valid through every run.
  std::map<int, std::unique_ptr<WorkerPool>> pools;
  for (int t : thread_counts) pools[t] = std::make_unique<WorkerPool>(t);
  std::vector<Isa> isas{Isa::Portable};
  // AVX2 runs are registered only when the machine supports them.
  if (ovrin::sw::isa_available(Isa::Avx2)) isas.push_back(Isa::Avx2);

  for (const Size& s : kSizes) {
    for (const OpInfo& op : kOps) {
      for (Isa isa : isas) {
        for (int t : thread_counts) {
          const Exec exec{pools[t].get(), isa};
          // Real time is used because the work is spread over pool threads; the calling thread's
          // CPU time alone would not reflect the cost of a frame.
          benchmark::RegisterBenchmark(ours_name(op.name, s, isa, t).c_str(), run_ours, op.op, s,
                                       exec)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
    // These names must match the strings libyuv_peer returns for the table to find the libyuv
    // rows.
    const std::pair<YuvOp, const char*> yuv_ops[] = {{YuvOp::ARGBToI420, "ARGBToI420"},
                                                      {YuvOp::I420ToARGB, "I420ToARGB"},
                                                      {YuvOp::ARGBToI444, "ARGBToI444"},
                                                      {YuvOp::I444ToARGB, "I444ToARGB"}};
    for (const auto& [op, name] : yuv_ops) {
      benchmark::RegisterBenchmark(("libyuv/" + std::string(name) + "/" + s.name()).c_str(),
                                   run_libyuv, op, s)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Side by side: MP/s, ours per instruction set and thread count, libyuv single-threaded.
  const auto& res = reporter.results;
  // Prints a right-aligned dash in the 9-wide column when a run is absent, for example when
  // --benchmark_filter excluded it.
  const auto cell = [&](const std::string& name) {
    char buf[32];
    auto it = res.find(name);
    if (it == res.end()) return std::string("        -");
    std::snprintf(buf, sizeof buf, "%9.0f", it->second.mps);
    return std::string(buf);
  };
  std::printf("\nMP/s (megapixels per second; %d hardware threads)\n", all);
  std::printf("%-10s %-26s", "size", "driver");
  for (Isa isa : isas) {
    for (int t : thread_counts) {
      // One column per instruction set and thread count, in the same nested order as the cells of
      // each row.
      std::printf(" %9s", (std::string(ovrin::sw::isa_name(isa)) + "/t" + std::to_string(t)).c_str());
    }
  }
  // The ratio is the best instruction set on one thread over libyuv.
  std::printf(" | %-11s %9s %7s\n", "libyuv", "MP/s", "ratio");
  for (const Size& s : kSizes) {
    for (const OpInfo& op : kOps) {
      std::printf("%-10s %-26s", s.name().c_str(), op.name);
      for (Isa isa : isas) {
        for (int t : thread_counts) std::printf(" %s", cell(ours_name(op.name, s, isa, t)).c_str());
      }
      const char* peer = libyuv_peer(op.op);
      if (peer != nullptr) {
        const std::string peer_name = "libyuv/" + std::string(peer) + "/" + s.name();
        // isas.back() is AVX2 when available and otherwise Portable, taken on one thread so it
        // runs single-threaded like libyuv.
        const auto ours = res.find(ours_name(op.name, s, isas.back(), 1));
        const auto theirs = res.find(peer_name);
        // Guards against a missing run and division by zero; in those cases the ratio prints as
        // 0.00.
        const bool both = ours != res.end() && theirs != res.end() && theirs->second.mps > 0;
        std::printf(" | %-11s %s %7.2f\n", peer, cell(peer_name).c_str(),
                    both ? ours->second.mps / theirs->second.mps : 0.0);
      } else {
        std::printf(" | %-11s %9s %7s\n", "-", "-", "-");
      }
    }
  }
  // The first entry of each pair must match a name in kOps.
  const std::pair<const char*, const char*> dual_steps[] = {
      {"dual420", "server's split+conversion, one pass"},
      {"dual420_stepwise", "server's split+conversion through 4:4:4"},
      {"dual420_to_bgra", "client's recombine+conversion"}};
  for (const Size& s : kSizes) {
    for (const auto& [op, what] : dual_steps) {
      for (int t : thread_counts) {
        // ms is per iteration, and each iteration converts one frame, so it reads directly as
        // milliseconds per frame.
        const auto it = res.find(ours_name(op, s, isas.back(), t));
        if (it != res.end()) {
          std::printf("Dual420 %s %s, %s, %d thread(s): %.2f ms per frame\n", what, s.name().c_str(),
                      ovrin::sw::isa_name(isas.back()), t, it->second.ms);
        }
      }
    }
  }
  return 0;
}
