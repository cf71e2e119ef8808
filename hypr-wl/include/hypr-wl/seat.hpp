#pragma once
// The seat as a thread state keeps it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "hypr-wl/connection.hpp"

struct wl_seat;

namespace hypr::wl {

struct BoundSeat {
  BoundSeat() = default;
  BoundSeat(const BoundSeat&) = delete;  // the seat's listener points here
  BoundSeat& operator=(const BoundSeat&) = delete;

  std::string name;
  std::shared_ptr<wl_seat> seat;  // absent when none is advertised or bound
  bool has_pointer = false;
  bool has_keyboard = false;
};

struct SeatCapabilities {
  std::uint32_t capabilities;
};
struct SeatName {
  std::string name;
};
using SeatEvent = std::variant<SeatCapabilities, SeatName>;

// A capability set with unknown bits is ignored.
void handle_seat_event(BoundSeat& seat, const SeatEvent& event);

// Binds the first wl_seat at min(advertised, max_version) into `into`, with its events
// applied there. The bind failure (absent, or below min_version) is returned.
[[nodiscard]] Result<void> bind_seat(const WlConnection& connection, BoundSeat& into, std::uint32_t min_version,
                                     std::uint32_t max_version);

// The bound wl_seat, or MissingGlobal "wl_seat".
[[nodiscard]] Result<wl_seat*> require_seat(const BoundSeat& seat);

}  // namespace hypr::wl
