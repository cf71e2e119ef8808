#include "capture_checks.hpp"
#include "gpu.hpp"

namespace ovrin::probe {

ProbeResult<void> check_surfaces(const std::filesystem::path& render_node, std::uint32_t /*width*/,
                                 std::uint32_t /*height*/) {
  auto context = open_gpu_context(render_node);
  if (!context) return tl::unexpected(std::move(context.error()));
  return {};
}

}  // namespace ovrin::probe
