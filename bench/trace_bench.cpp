// What a frame stamp costs: without a trace file (every run of the programs) it must be
// lost in the noise next to reading the clock; with one, a clock read and a claimed slot.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <ovrin-trace/stamp.hpp>
#include <ovrin-trace/trace_file.hpp>

namespace {

using ovrin::trace::Stage;

void ReadTheClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ovrin::trace::monotonic_ns());
}
BENCHMARK(ReadTheClock);

void StampWithoutTraceFile(benchmark::State& state) {
  std::uint64_t id = 0;
  for (auto _ : state) ovrin::trace::stamp(Stage::Decoded, ++id);
}
BENCHMARK(StampWithoutTraceFile);

void StampIntoTraceFile(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("trace-bench-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  {
    auto file = ovrin::trace::TraceFile::open(path.string()).value();
    std::uint64_t id = 0;
    for (auto _ : state) file.stamp(Stage::Decoded, ++id, ovrin::trace::monotonic_ns());
  }
  std::filesystem::remove(path);
}
// Within the file's capacity, so every stamp is written.
BENCHMARK(StampIntoTraceFile)->Iterations(ovrin::trace::kDefaultCapacity);

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("OVRIN_TRACE_FILE");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
