#include "constraints.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace hypr::capture {

namespace {
constexpr std::uint32_t kPreferred[] = {0x34325258, 0x34325241, 0x34324258, 0x34324241};
}

std::vector<std::uint64_t> parse_modifiers(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> out;
  out.reserve(bytes.size() / 8);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[i + static_cast<std::size_t>(b)];
    out.push_back(v);
  }
  return out;
}

std::optional<ShmChoice> first_shm_format(const ConstraintSet& set) {
  for (const std::uint32_t fourcc : kPreferred) {
    for (const std::uint32_t code : set.shm) {
      if (drm_fourcc_of_shm(code) == fourcc) return ShmChoice{fourcc, code};
    }
  }
  return std::nullopt;
}

std::optional<DmabufChoice> choose_dmabuf_format(const ConstraintSet& set, bool prefer_linear) {
  for (const std::uint32_t fourcc : kPreferred) {
    auto it = std::find_if(set.dmabuf.begin(), set.dmabuf.end(),
                           [&](const DmabufFormat& f) { return f.fourcc == fourcc; });
    if (it == set.dmabuf.end()) continue;
    DmabufChoice choice{fourcc, it->modifiers};
    const bool has_linear =
        std::find(choice.modifiers.begin(), choice.modifiers.end(), std::uint64_t{0}) != choice.modifiers.end();
    if ((prefer_linear && has_linear) || choice.modifiers.empty()) choice.modifiers = {0};
    return choice;
  }
  return std::nullopt;
}

std::optional<ShmChoice> choose_shm_format(const ConstraintSet& set, const RingPolicy& policy) {
  if (!policy.has_shm) return std::nullopt;
  if (!policy.has_dmabuf) {
    if (policy.mode == CaptureMode::Dmabuf) return std::nullopt;
    return first_shm_format(set);
  }
  if (policy.mode == CaptureMode::Dmabuf) return std::nullopt;
  const auto dmabuf = choose_dmabuf_format(set, policy.prefer_linear);
  const bool linear_only = dmabuf && dmabuf->modifiers == std::vector<std::uint64_t>{0};
  if (policy.prefer_linear && policy.linear_or_shm && !linear_only) return first_shm_format(set);
  return std::nullopt;
}

std::string hex_list(const std::vector<std::uint32_t>& codes) {
  return fmt::format("[{:#x}]", fmt::join(codes, ", "));
}

std::string hex_list(const std::vector<DmabufFormat>& formats) {
  std::vector<std::string> parts;
  parts.reserve(formats.size());
  for (const auto& f : formats) {
    parts.push_back(fmt::format("({:#x}, [{:#x}])", f.fourcc, fmt::join(f.modifiers, ", ")));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace hypr::capture
