#pragma once
// Figures from a trace: per frame, the first moment it reached each stage; per pair of
// stages, the frames' times between them as p50/p95/p99.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ovrin-trace/trace_file.hpp"

namespace ovrin::trace {

using StageTimes = std::array<std::optional<std::uint64_t>, kStageCount>;
// Frame id -> when it first reached each stage (a repeated stamp keeps the first time).
using FrameTimes = std::map<std::uint64_t, StageTimes>;

[[nodiscard]] FrameTimes frame_times(const std::vector<StampRecord>& stamps);

// The value at nearest rank: p 0.5 of 0..100 is 50.
[[nodiscard]] double percentile(std::vector<double> values, double p);

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;  // milliseconds
  std::size_t frames = 0;
};

struct StageSpan {
  Stage from;
  Stage to;
};

// The frames that reached both ends of `span`, from the first to the second.
[[nodiscard]] Percentiles span_percentiles(const FrameTimes& frames, StageSpan span);

// The stages that any frame reached, in road order, each to the next, then the whole road
// from the first to the last (when there are three stages or more).
[[nodiscard]] std::vector<StageSpan> road_spans(const FrameTimes& frames);

// "capture ready → frame step start"
[[nodiscard]] std::string span_name(StageSpan span);
// "capture→step"
[[nodiscard]] std::string span_word(StageSpan span);
// "12.3/45.6/78.9": p50/p95/p99 in milliseconds.
[[nodiscard]] std::string percentile_cell(const Percentiles& p);
// One line per span of `road_spans`: name, p50, p95, p99 and the frames counted.
[[nodiscard]] std::string stage_table(const FrameTimes& frames);

}  // namespace ovrin::trace
