#include "input/client_input.hpp"

namespace ovrin::server {

namespace cmd = hypr::input::cmd;
using hypr::input::InputCmd;
using proto::ClientMsg;

InputCmd input_command(const ClientMsg::Key& msg) { return InputCmd{cmd::Key{msg.keycode, msg.pressed}}; }

InputCmd input_command(const ClientMsg::PointerMotion& msg) { return InputCmd{cmd::Motion{msg.x, msg.y}}; }

InputCmd input_command(const ClientMsg::PointerButton& msg) {
  return InputCmd{cmd::Button{msg.button, msg.pressed}};
}

InputCmd input_command(const ClientMsg::PointerAxis& msg) {
  return InputCmd{cmd::Axis{static_cast<std::uint8_t>(msg.axis), msg.value, msg.discrete, msg.stop}};
}

InputCmd input_command(const ClientMsg::Locks& msg) { return InputCmd{cmd::Locks{msg.caps, msg.num}}; }

InputCmd input_command(ClientMsg::Keymap&& msg) { return InputCmd{cmd::Keymap{std::move(msg.keymap)}}; }

void forward_input(InputThread& input, InputCmd command) {
  if (!input) return;
  (void)input->send_input(std::move(command));
}

void send_pointer_extent(InputThread& input, Size size, float scale) {
  const Size extent = pointer_extent(size, scale);
  forward_input(input, InputCmd{cmd::Extent{extent.width, extent.height}});
}

void release_all_input(InputThread& input) { forward_input(input, InputCmd{cmd::ReleaseAll{}}); }

}  // namespace ovrin::server
