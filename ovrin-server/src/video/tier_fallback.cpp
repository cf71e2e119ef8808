/*
 * Decides, for each captured frame, whether the GPU tier must hand it to the CPU tier or release
 * it unencoded as a stale dmabuf.
 */
#include "video/tier_fallback.hpp"

#include <variant>

namespace ovrin::server {

bool is_dmabuf(const hypr::capture::FrameLease& lease) {
  return std::holds_alternative<hypr::capture::DmabufStorage>(lease.buffer().storage);
}

bool TierFallback::needs_cpu_for(const hypr::capture::FrameLease& lease) const {
  return on_gpu() && !is_dmabuf(lease);
}

bool TierFallback::drops(const hypr::capture::FrameLease& lease) const { return dropping_stale_ && is_dmabuf(lease); }

}  // namespace ovrin::server
