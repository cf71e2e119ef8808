#pragma once
// Per-frame stage stamps. A process stamps only when OVRIN_TRACE_FILE names a file (read
// once, at the first stamp); every process given the same file adds to it, so the whole
// road from capture to paint lands in one place. Without the variable a stamp costs a
// load and a branch, so the calls stay in every build.

#include <cstdint>

#include "ovrin-trace/stage.hpp"

namespace ovrin::trace {

// CLOCK_MONOTONIC in nanoseconds: the clock every stamp and the compositor's presentation
// times use.
[[nodiscard]] std::uint64_t monotonic_ns() noexcept;

// Whether this process keeps stamps.
[[nodiscard]] bool active() noexcept;

// Stamps `stage` of frame `frame_id` now, or at `t_ns` (a moment measured elsewhere).
void stamp(Stage stage, std::uint64_t frame_id) noexcept;
void stamp_at(Stage stage, std::uint64_t frame_id, std::uint64_t t_ns) noexcept;

}  // namespace ovrin::trace
