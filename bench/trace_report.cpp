// Prints the latency by stage (p50/p95/p99) of the frames in a trace file written with
// OVRIN_TRACE_FILE.
//
//   build/bench/trace_report FILE

#include <cstdio>

#include <ovrin-trace/report.hpp>
#include <ovrin-trace/trace_file.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trace_report FILE\n");
    return 2;
  }
  auto trace = ovrin::trace::read_trace(argv[1]);
  if (!trace) {
    std::fprintf(stderr, "trace_report: %s\n", trace.error().c_str());
    return 1;
  }
  std::fputs(ovrin::trace::stage_table(ovrin::trace::frame_times(trace->stamps)).c_str(), stdout);
  if (trace->dropped > 0) std::printf("(%llu stamps dropped: the file was full)\n", static_cast<unsigned long long>(trace->dropped));
  return 0;
}
