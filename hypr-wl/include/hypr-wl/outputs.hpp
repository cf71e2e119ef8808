#pragma once
// wl_output objects and what they say about themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hypr-wl/connection.hpp"

struct wl_output;

namespace hypr::wl {

struct WlOutputInfo {
  std::string name;
  std::string description;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;   // current mode, pixels
  std::int32_t height = 0;
  std::int32_t scale = 0;
  std::uint32_t transform = 0;  // raw wl_output transform
  std::int32_t refresh_mhz = 0;
  bool done = false;

  // Mode size divided by the integer scale (below 1 counts as 1), swapped for the rotated
  // transforms (odd values), each side at least 1.
  [[nodiscard]] std::pair<std::int32_t, std::int32_t> logical_size() const;
};

// A bound wl_output; copies share the protocol object, released with the last copy.
struct BoundOutput {
  std::shared_ptr<wl_output> output;
  WlOutputInfo info;
};

// The events of a wl_output, as handle_output_event applies them.
struct OutputGeometry {
  std::int32_t x, y;
  std::int32_t transform;
};
struct OutputMode {
  std::uint32_t flags;
  std::int32_t width, height, refresh_mhz;
};
struct OutputScale {
  std::int32_t factor;
};
struct OutputName {
  std::string name;
};
struct OutputDescription {
  std::string description;
};
struct OutputDone {};
using OutputEvent = std::variant<OutputGeometry, OutputMode, OutputScale, OutputName, OutputDescription, OutputDone>;

// Updates the entry for `output`; true exactly when the event was `done` for an entry of
// the list. Events for other objects are ignored.
bool handle_output_event(std::vector<BoundOutput>& outputs, const wl_output* output, const OutputEvent& event);

// The outputs a thread state keeps. Bound outputs deliver their events here, so the list
// must stay where it is (it cannot be copied or moved).
struct OutputList {
  OutputList() = default;
  OutputList(const OutputList&) = delete;
  OutputList& operator=(const OutputList&) = delete;

  std::vector<BoundOutput> entries;
  // Called after a done event for an entry, with its index.
  std::function<void(std::size_t)> on_done;
};

// Binds every "wl_output" global of the list, in order, at version 4, and appends it to
// `into` with an empty description. Outputs advertised later are not added.
void bind_outputs(const WlConnection& connection, OutputList& into);

[[nodiscard]] std::vector<WlOutputInfo> output_infos(const std::vector<BoundOutput>& outputs);
// The first output whose name is exactly `name`, or NoOutput.
[[nodiscard]] Result<BoundOutput> find_output(const std::vector<BoundOutput>& outputs, std::string_view name);

}  // namespace hypr::wl
