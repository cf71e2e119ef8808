#pragma once
// The buffer constraints a capture session announces, and the choice of buffer kind and
// format they allow.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hypr-capture/mode.hpp"

namespace hypr::capture {

inline constexpr std::uint32_t kWlShmArgb8888 = 0;
inline constexpr std::uint32_t kWlShmXrgb8888 = 1;

struct DmabufFormat {
  std::uint32_t fourcc = 0;
  std::vector<std::uint64_t> modifiers;
  bool operator==(const DmabufFormat&) const = default;
};

struct ConstraintSet {
  std::vector<DmabufFormat> dmabuf;
  std::vector<std::uint32_t> shm;  // wl_shm format codes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ConstraintSet&) const = default;
};

// A pending set filled by the session's events and the current set that `done` makes of it.
struct SessionConstraints {
  ConstraintSet pending;
  ConstraintSet current;
  bool done = false;

  // `done`: the pending set becomes current and starts over empty.
  void commit() {
    current = std::move(pending);
    pending = ConstraintSet{};
    done = true;
  }
  void clear() { *this = SessionConstraints{}; }
};

// Modifiers travel as a byte array of little-endian 64-bit values; a ragged tail is cut.
[[nodiscard]] std::vector<std::uint64_t> parse_modifiers(std::span<const std::uint8_t> bytes);

struct ShmChoice {
  std::uint32_t fourcc;     // DRM code of the ring
  std::uint32_t wl_format;  // wl_shm code for create_buffer
  bool operator==(const ShmChoice&) const = default;
};

struct DmabufChoice {
  std::uint32_t fourcc;
  std::vector<std::uint64_t> modifiers;
  bool operator==(const DmabufChoice&) const = default;
};

// The DRM code of a wl_shm format code (only the two named exceptions differ).
[[nodiscard]] constexpr std::uint32_t drm_fourcc_of_shm(std::uint32_t wl_format) {
  if (wl_format == kWlShmArgb8888) return 0x34325241;
  if (wl_format == kWlShmXrgb8888) return 0x34325258;
  return wl_format;
}

// XRGB8888, ARGB8888, XBGR8888, ABGR8888: the first of them the list offers.
[[nodiscard]] std::optional<ShmChoice> first_shm_format(const ConstraintSet& set);

// The first dmabuf entry in that same preference; with `prefer_linear` and linear offered,
// linear alone; no modifiers at all means linear.
[[nodiscard]] std::optional<DmabufChoice> choose_dmabuf_format(const ConstraintSet& set,
                                                               bool prefer_linear);

struct RingPolicy {
  CaptureMode mode = CaptureMode::Auto;
  bool has_shm = false;     // wl_shm is bound
  bool has_dmabuf = false;  // a dmabuf context (manager and GBM device) exists
  bool prefer_linear = true;
  bool linear_or_shm = true;
};

// Some: build the ring in wl_shm with this format. None: build a dmabuf ring (or fail).
[[nodiscard]] std::optional<ShmChoice> choose_shm_format(const ConstraintSet& set,
                                                         const RingPolicy& policy);

// "[0x1, 0x34325258]" and "[(0x34325258, [0x0])]": hexadecimal list notation for messages.
[[nodiscard]] std::string hex_list(const std::vector<std::uint32_t>& codes);
[[nodiscard]] std::string hex_list(const std::vector<DmabufFormat>& formats);

}  // namespace hypr::capture
