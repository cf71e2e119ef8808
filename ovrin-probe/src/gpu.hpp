#pragma once
// Where the probe's GPU paths begin: opening the GPU context on a render node. Every GPU
// check, the GPU round trip and the GPU decoder start here and stop at its error.

#include <filesystem>

#include "error.hpp"

namespace ovrin::probe {

// The GPU tier's shared state as the probe holds it.
struct GpuContext;

// Opens the GPU context on the render node. This build has no GPU video tier, so it
// always fails, with "no GPU video tier in this build".
[[nodiscard]] ProbeResult<const GpuContext*> open_gpu_context(const std::filesystem::path& render_node);

}  // namespace ovrin::probe
