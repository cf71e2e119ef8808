/*
 * Tracks wl_output globals. bind_outputs binds each advertised output at version 4 and attaches a
 * listener whose callbacks wrap each protocol event in an OutputEvent. handle_output_event folds
 * those events into the matching entry's WlOutputInfo, and deliver calls the list's on_done with
 * that entry's index when its done event arrives. The OutputList handed to bind_outputs is the
 * listener's user data, so it must stay at the same address while events can be dispatched.
 * output_infos and find_output only read the collected state.
 */
#include "hypr-wl/outputs.hpp"

#include <wayland-client-protocol.h>

#include <algorithm>

namespace hypr::wl {

// Converts the mode size to logical size. Odd transforms (90, 270 and their flipped forms) swap
// width and height, then both sides are divided by the scale with truncation. Example: 3840x2160
// with transform 1 and scale 2 gives 1080x1920. A scale below 1 counts as 1, and each side is at
// least 1.
std::pair<std::int32_t, std::int32_t> WlOutputInfo::logical_size() const {
  const std::int32_t s = std::max(scale, 1);
  const bool rotated = (transform & 1U) != 0;
  const std::int32_t w = (rotated ? height : width) / s;
  const std::int32_t h = (rotated ? width : height) / s;
  return {std::max(w, 1), std::max(h, 1)};
}

// Returns true only for the done event of a listed output. Events for an output not in the list
// change nothing and return false.
bool handle_output_event(std::vector<BoundOutput>& outputs, const wl_output* output, const OutputEvent& event) {
  auto entry = std::find_if(outputs.begin(), outputs.end(), [&](const BoundOutput& b) { return b.output.get() == output; });
  if (entry == outputs.end()) return false;
  auto& info = entry->info;
  return std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OutputGeometry>) {
          info.x = e.x;
          info.y = e.y;
          // The raw transform value is stored even when it is not a known enumerator.
          info.transform = static_cast<std::uint32_t>(e.transform);
        } else if constexpr (std::is_same_v<E, OutputMode>) {
          constexpr std::uint32_t kKnown = WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED;
          // Only a mode flagged current and carrying no unknown flag bits updates the size.
          // Preferred-only modes and modes with unrecognised bits are ignored.
          if ((e.flags & ~kKnown) == 0 && (e.flags & WL_OUTPUT_MODE_CURRENT) != 0) {
            info.width = e.width;
            info.height = e.height;
            info.refresh_mhz = e.refresh_mhz;
          }
        } else if constexpr (std::is_same_v<E, OutputScale>) {
          info.scale = e.factor;
        } else if constexpr (std::is_same_v<E, OutputName>) {
          info.name = e.name;
        } else if constexpr (std::is_same_v<E, OutputDescription>) {
          info.description = e.description;
        } else {
          info.done = true;
          return true;
        }
        return false;
      },
      event);
}

namespace {

// data is the OutputList given to bind_outputs. on_done receives the entry's position, so the
// entry is looked up again after handling.
void deliver(void* data, wl_output* output, const OutputEvent& event) {
  auto* list = static_cast<OutputList*>(data);
  if (!handle_output_event(list->entries, output, event) || !list->on_done) return;
  for (std::size_t i = 0; i < list->entries.size(); ++i) {
    if (list->entries[i].output.get() == output) {
      list->on_done(i);
      break;
    }
  }
}

// Geometry's physical size, subpixel layout, make and model are dropped; only position and
// transform are passed on.
constexpr wl_output_listener kOutputListener{
    .geometry =
        [](void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
           const char*, const char*, std::int32_t transform) noexcept {
          deliver(data, output, OutputGeometry{x, y, transform});
        },
    .mode =
        [](void* data, wl_output* output, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t refresh) noexcept { deliver(data, output, OutputMode{flags, width, height, refresh}); },
    .done = [](void* data, wl_output* output) noexcept { deliver(data, output, OutputDone{}); },
    .scale = [](void* data, wl_output* output, std::int32_t factor) noexcept {
      deliver(data, output, OutputScale{factor});
    },
    .name = [](void* data, wl_output* output, const char* name) noexcept { deliver(data, output, OutputName{name}); },
    .description = [](void* data, wl_output* output, const char* description) noexcept {
      deliver(data, output, OutputDescription{description});
    },
};

// Deleter for each BoundOutput's shared_ptr, so the protocol object is released when the last copy
// goes away.
void release_output(wl_output* output) noexcept { wl_output_release(output); }

}  // namespace

void bind_outputs(const WlConnection& connection, OutputList& into) {
  for (const auto& global : connection.globals().snapshot()) {
    if (global.interface != "wl_output") continue;
    // An output that fails to bind is skipped without an error.
    auto* output = static_cast<wl_output*>(connection.bind(global, &wl_output_interface, 4));
    if (output == nullptr) continue;
    wl_output_add_listener(output, &kOutputListener, &into);
    into.entries.push_back(BoundOutput{std::shared_ptr<wl_output>(output, &release_output), {}});
  }
}

std::vector<WlOutputInfo> output_infos(const std::vector<BoundOutput>& outputs) {
  std::vector<WlOutputInfo> infos;
  infos.reserve(outputs.size());
  for (const auto& output : outputs) infos.push_back(output.info);
  return infos;
}

// The match is exact and case-sensitive. The first entry with that name is returned as a copy that
// shares the same wl_output.
Result<BoundOutput> find_output(const std::vector<BoundOutput>& outputs, std::string_view name) {
  for (const auto& output : outputs) {
    if (output.info.name == name) return output;
  }
  return tl::unexpected(Error::no_output(std::string(name)));
}

}  // namespace hypr::wl
