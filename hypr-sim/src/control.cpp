// Test controls on the command socket: "sim NAME ARGS". Every control is recorded (as
// interface hypr_sim_control, request NAME) before it runs, so a test can line it up
// with the requests around it.

#include <unistd.h>
#include <wayland-server-protocol.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "seat.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(" \n", pos);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::optional<std::uint32_t> number_after(std::string_view word, std::string_view key) {
  if (!word.starts_with(key)) return std::nullopt;
  word.remove_prefix(key.size());
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

// "keymap FILE [format=N] [size=N]": the file's bytes as a wl_keyboard.keymap event to
// every keyboard bound so far; the size defaults to the file's length.
std::string keymap_control(Sim& sim, std::string_view args) {
  const auto parts = words(args);
  if (parts.empty()) return "error: usage: keymap FILE [format=N] [size=N]";
  std::ifstream in{std::string(parts[0]), std::ios::binary};
  if (!in) return fmt::format("error: cannot read {}", parts[0]);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  std::uint32_t format = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
  auto size = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (auto f = number_after(parts[i], "format=")) {
      format = *f;
    } else if (auto s = number_after(parts[i], "size=")) {
      size = *s;
    } else {
      return fmt::format("error: unknown setting {}", parts[i]);
    }
  }
  if (!sim.seat) return "error: no seat";
  for (wl_resource* keyboard : sim.seat->keyboards) {
    const int fd = memfd_with("hypr-sim-keymap", text.data(), text.size());
    if (fd < 0) return "error: memfd";
    wl_keyboard_send_keymap(keyboard, format, fd, size);
    close(fd);
  }
  return fmt::format("ok {}", sim.seat->keyboards.size());
}

// "seat-capabilities keyboard,pointer,touch|none": every bound seat hears the new set.
std::string capabilities_control(Sim& sim, std::string_view args) {
  auto caps = parse_seat_capabilities(args);
  if (!caps) return fmt::format("error: {}", caps.error());
  if (!sim.seat) return "error: no seat";
  sim.options.seat_capabilities = *caps;
  for (wl_resource* seat : sim.seat->seats) wl_seat_send_capabilities(seat, *caps);
  return "ok";
}

}  // namespace

void add_base_controls(Sim& sim) {
  sim.controls.emplace("keymap", [&sim](std::string_view args) { return keymap_control(sim, args); });
  sim.controls.emplace("seat-capabilities",
                       [&sim](std::string_view args) { return capabilities_control(sim, args); });
}

std::string answer_control(Sim& sim, std::string_view command) {
  const auto space = command.find(' ');
  const auto name = command.substr(0, space);
  const auto args = space == std::string_view::npos ? std::string_view{} : command.substr(space + 1);
  sim.recorder.write({{"source", "control"},
                      {"interface", "hypr_sim_control"},
                      {"request", std::string(name)},
                      {"args", nlohmann::json::array({std::string(args)})}});
  const auto found = sim.controls.find(name);
  if (found == sim.controls.end()) return fmt::format("error: unknown control {}", name);
  auto reply = found->second(args);
  log_sim.debug("control", ovrin::log::kv("command", command), ovrin::log::kv("reply", reply));
  return reply;
}

}  // namespace hypr::sim
