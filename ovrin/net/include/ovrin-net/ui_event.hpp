#pragma once
// What a tab's network thread reports to the window, in arrival order. Every connection
// attempt ends with exactly one of ConnectionFailed, Incompatible, EndedByHost or
// Disconnected, always its last event. Each event says whether it is such an end
// (`ends_attempt`), so a new one cannot be added without deciding.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <ovrin-proto/wire_types.hpp>

#include "ovrin-net/clipboard_seam.hpp"
#include "ovrin-net/cursor_slot.hpp"

namespace ovrin::net {

namespace ui_event {

// After the first stream configuration and again after every later one. `label` names
// the server's and the client's video tiers, e.g. "CPU→CPU".
struct Connected {
  static constexpr bool ends_attempt = false;
  std::string label;
  std::uint32_t view_width = 0;
  std::uint32_t view_height = 0;
  std::uint32_t fps_cap = 0;
  bool headless = false;
};

// At most once a second while messages arrive.
struct Stats {
  static constexpr bool ends_attempt = false;
  std::string label;
  float fps = 0.0F;
  float mbps = 0.0F;
  float decode_ms = 0.0F;
};

// A cursor picture waits in the slot.
struct CursorShape {
  static constexpr bool ends_attempt = false;
  std::shared_ptr<CursorShapeSlot> slot;
};

// The server offered its selection.
struct RemoteOffer {
  static constexpr bool ends_attempt = false;
  std::vector<std::string> mime_types;
  std::vector<proto::ClipboardFile> files;
  std::uint32_t serial = 0;
};

// The server asks for local clipboard data of one MIME type of the current local offer;
// the window streams it into `sink`.
struct LocalRequest {
  static constexpr bool ends_attempt = false;
  std::string mime_type;
  std::shared_ptr<ClipboardChunkSink> sink;
  std::uint64_t offer_generation = 0;
};

// Progress of a paste, on every tick and once when it ends.
struct Transfer {
  static constexpr bool ends_attempt = false;
  std::uint32_t id = 0;
  clipboard::TransferProgress progress;
};

struct ConnectionFailed {
  static constexpr bool ends_attempt = true;
  std::string text;
};

// The server cannot work with this client.
struct Incompatible {
  static constexpr bool ends_attempt = true;
  std::string reason;
};

// The host ended the session.
struct EndedByHost {
  static constexpr bool ends_attempt = true;
  std::string text;
};

// The session ended without error.
struct Disconnected {
  static constexpr bool ends_attempt = true;
};

using Variant = std::variant<Connected, Stats, CursorShape, RemoteOffer, LocalRequest, Transfer, ConnectionFailed,
                             Incompatible, EndedByHost, Disconnected>;

}  // namespace ui_event

struct UiEvent : ui_event::Variant {
  using variant::variant;
  using Connected = ui_event::Connected;
  using Stats = ui_event::Stats;
  using CursorShape = ui_event::CursorShape;
  using RemoteOffer = ui_event::RemoteOffer;
  using LocalRequest = ui_event::LocalRequest;
  using Transfer = ui_event::Transfer;
  using ConnectionFailed = ui_event::ConnectionFailed;
  using Incompatible = ui_event::Incompatible;
  using EndedByHost = ui_event::EndedByHost;
  using Disconnected = ui_event::Disconnected;

  // One of the four events that end an attempt.
  [[nodiscard]] bool is_terminal() const {
    return std::visit([](const auto& event) { return std::decay_t<decltype(event)>::ends_attempt; },
                      static_cast<const ui_event::Variant&>(*this));
  }
};

}  // namespace ovrin::net
