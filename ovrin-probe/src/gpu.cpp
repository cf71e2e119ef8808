#include "gpu.hpp"

namespace ovrin::probe {

ProbeResult<const GpuContext*> open_gpu_context(const std::filesystem::path& /*render_node*/) {
  return fail(std::string("no GPU video tier in this build"));
}

}  // namespace ovrin::probe
