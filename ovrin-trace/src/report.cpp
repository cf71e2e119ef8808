/*
 * Turns raw stamps into per-frame first-reach times, summarises the delays between stages as
 * nearest-rank percentiles and formats them as a text table. stage_table drives the rest:
 * road_spans picks the spans from the stages any frame reached, span_percentiles gathers each
 * span's delays, and span_name labels each row.
 */
#include "ovrin-trace/report.hpp"

#include <algorithm>
#include <cstdio>

namespace ovrin::trace {

FrameTimes frame_times(const std::vector<StampRecord>& stamps) {
  FrameTimes frames;
  for (const auto& s : stamps) {
    // operator[] creates an empty StageTimes for a new frame id; the stage value indexes the
    // array, so it must be below kStageCount.
    auto& at = frames[s.frame_id][static_cast<std::size_t>(s.stage)];
    // Keeps the earliest time whatever the stamp order: stamps at 7 then 5 leave 5.
    if (!at || s.t_ns < *at) at = s.t_ns;
  }
  return frames;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Nearest rank over indices 0..n-1: with 4 values, p 0.5 gives 1.5 + 0.5 = 2, the third
  // smallest; the min below clamps a p above 1 to the largest value.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

Percentiles span_percentiles(const FrameTimes& frames, StageSpan span) {
  std::vector<double> ms;
  for (const auto& [id, times] : frames) {
    const auto& from = times[static_cast<std::size_t>(span.from)];
    const auto& to = times[static_cast<std::size_t>(span.to)];
    // Frames missing either end are skipped; the difference is taken in double, so a `to` earlier
    // than `from` gives a negative delay instead of wrapping. Dividing by 1e6 turns nanoseconds
    // into milliseconds.
    if (from && to) ms.push_back((static_cast<double>(*to) - static_cast<double>(*from)) / 1e6);
  }
  // `frames` counts only frames that reached both ends; all three figures are 0 when none did.
  return Percentiles{percentile(ms, 0.50), percentile(ms, 0.95), percentile(ms, 0.99), ms.size()};
}

std::vector<StageSpan> road_spans(const FrameTimes& frames) {
  std::vector<Stage> reached;
  for (std::size_t s = 0; s < kStageCount; ++s) {
    // A stage counts as reached when at least one frame has it, so spans join neighbouring reached
    // stages across unreached ones: reaching capture, encoded and painted gives capture→encoded,
    // encoded→painted and capture→painted.
    const bool any = std::any_of(frames.begin(), frames.end(), [s](const auto& f) { return f.second[s].has_value(); });
    if (any) reached.push_back(static_cast<Stage>(s));
  }
  std::vector<StageSpan> spans;
  for (std::size_t i = 1; i < reached.size(); ++i) spans.push_back(StageSpan{reached[i - 1], reached[i]});
  // With exactly two stages the whole road would repeat the single span, so it is added only from
  // three on.
  if (reached.size() >= 3) spans.push_back(StageSpan{reached.front(), reached.back()});
  return spans;
}

std::string span_name(StageSpan span) {
  return std::string(stage_name(span.from)) + " → " + std::string(stage_name(span.to));
}

std::string span_word(StageSpan span) {
  return std::string(stage_word(span.from)) + "→" + std::string(stage_word(span.to));
}

std::string percentile_cell(const Percentiles& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f/%.1f/%.1f", p.p50, p.p95, p.p99);
  return text;
}

std::string stage_table(const FrameTimes& frames) {
  std::string table;
  char line[160];
  std::snprintf(line, sizeof line, "%-40s %8s %8s %8s %7s\n", "stage (ms)", "p50", "p95", "p99", "frames");
  table += line;
  for (const auto& span : road_spans(frames)) {
    const auto p = span_percentiles(frames, span);
    const auto name = span_name(span);
    // The arrow is three bytes wide and one column.
    std::snprintf(line, sizeof line, "%-42s %8.1f %8.1f %8.1f %7zu\n", name.c_str(), p.p50, p.p95, p.p99, p.frames);
    table += line;
  }
  return table;
}

}  // namespace ovrin::trace
