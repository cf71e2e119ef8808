#pragma once
// The seat's shared state: the keyboards bound so far, so a later protocol (a keymap
// change, a virtual keyboard) can reach them.

#include <wayland-server-core.h>

#include <vector>

namespace hypr::sim {

struct Seat {
  std::vector<wl_resource*> keyboards;
  std::vector<wl_resource*> seats;  // bound wl_seat objects, told about capability changes
};

}  // namespace hypr::sim
