#pragma once
// The client's input on its way to the compositor's input thread: the ClientMsg kinds as
// input commands, the pointer's extent, and letting go of everything held. A command for
// an input thread that is absent or gone is dropped without a word.

#include <optional>

#include <hypr-input/input_thread.hpp>
#include <ovrin-proto/client_msg.hpp>

#include "video/stream_size.hpp"

namespace ovrin::server {

using InputThread = std::optional<hypr::input::InputHandle>;

[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::Key& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerMotion& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerButton& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::PointerAxis& msg);
[[nodiscard]] hypr::input::InputCmd input_command(const proto::ClientMsg::Locks& msg);
[[nodiscard]] hypr::input::InputCmd input_command(proto::ClientMsg::Keymap&& msg);

void forward_input(InputThread& input, hypr::input::InputCmd command);

// The absolute pointer's extent for an output of `size` pixels at `scale`.
void send_pointer_extent(InputThread& input, Size size, float scale);

// Nothing stays pressed on the remote desktop.
void release_all_input(InputThread& input);

}  // namespace ovrin::server
