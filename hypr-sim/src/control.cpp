// The stand-in's one control channel: a line protocol served on a Unix socket. Every
// command is recorded (as interface hypr_sim_control, request NAME) before it runs, so a
// test can line it up with the requests around it; the reply is "ok ..." or "error: ...".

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

// What --help lists; every command a protocol file registers is named here once.
constexpr std::string_view kControlHelp =
    "  keymap FILE [format=N] [size=N]  send FILE's bytes as wl_keyboard.keymap to every keyboard\n"
    "  seat-capabilities CAPS           the seat's capabilities change (as --seat-capabilities)\n"
    "  output-mode NAME WxH[,scale=S][,transform=T]  the output changes mode; bound objects are told\n"
    "  dpms NAME on|off                 the output's power changes, as idle handling does it\n"
    "  ipc-delay PREFIX MS              command-socket requests starting with PREFIX are answered\n"
    "                                   (and acted on) MS late; others are served meanwhile; 0: at once\n"
    "  ipc-refuse PREFIX on|off         command-socket requests starting with PREFIX are refused\n"
    "                                   (\"refused by the test\") and change nothing\n"
    "  headless-delay MS|never          created headless outputs are listed MS after the answer, or never\n"
    "  selection [MIME...]              another client takes the selection with these types\n"
    "                                   (none: the selection is cleared)\n"
    "  receive-data MIME FILE           bytes written when that type of such a selection is received\n"
    "  paste MIME [target=file] [close-after=N]  another client pastes the current client-owned\n"
    "                                   selection; what it read is recorded as \"pasted\" [MIME, TEXT];\n"
    "                                   target=file hands the owner a regular file instead of a pipe,\n"
    "                                   close-after=N closes the reading end after N bytes\n"
    "  finish-data-devices              send finished to every data-control device\n"
    "  picture NAME                     what captured frames show from now on (--capture-picture)\n"
    "  hold on|off                      hold each frame after a session's first until the screen\n"
    "                                   changes, as a compositor with nothing new to show does\n"
    "  damage                           the screen changed: a held frame finishes, with damage\n"
    "  transform N                      the transform reported with the first output's frames (0..7)\n"
    "  size WxH                         the first output's captured buffer size changes: new constraints\n"
    "                                   (other outputs capture at their mode)\n"
    "  formats shm=CODE,... [dmabuf=FOURCC:MOD:...,...]  new constraints with these formats\n"
    "  constraints                      announce the current constraints again\n"
    "  fail unknown|buffer_constraints|stopped [COUNT]  the next COUNT captures fail\n"
    "  refuse on|off                    every capture fails with buffer_constraints while on\n"
    "  stop                             every capture session is stopped\n"
    "  cursor enter|leave               the pointer enters or leaves the captured output\n"
    "  cursor position X Y | cursor hotspot X Y\n"
    "  cursor image N                   a new cursor image (size and hotspot follow N)\n"
    "  cursor constraints on|off        whether new cursor sessions announce constraints\n"
    "  cursor formats CODE,...          the wl_shm formats cursor sessions offer\n"
    "  cursor fail REASON [COUNT]       the next COUNT cursor frames fail\n"
    "  stats                            \"ok ready=N failed=N sessions=N cursor_sessions=N\"\n";

// Reads a word of the form KEY followed by a whole decimal uint32: "size=4096" gives 4096, while
// "size=", "size=12x", "size=-1" and "size=5000000000" (out of range) all give nullopt.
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
std::string keymap_control(Sim& sim, ControlArgs args) {
  if (args.empty()) return "error: usage: keymap FILE [format=N] [size=N]";
  // The path is copied into a std::string because ifstream needs a terminated string.
  std::ifstream in{std::string(args[0]), std::ios::binary};
  if (!in) return fmt::format("error: cannot read {}", args[0]);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  std::uint32_t format = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
  // The file's length is the default; a size= setting replaces it even when it does not match the
  // bytes sent.
  auto size = static_cast<std::uint32_t>(text.size());
  // Settings are checked before the seat, so a bad setting is reported even when there is no seat.
  for (const auto setting : args.subspan(1)) {
    if (auto f = number_after(setting, "format=")) {
      format = *f;
    } else if (auto s = number_after(setting, "size=")) {
      size = *s;
    } else {
      return fmt::format("error: unknown setting {}", setting);
    }
  }
  if (!sim.seat) return "error: no seat";
  for (wl_resource* keyboard : sim.seat->keyboards) {
    // Each keyboard gets its own memfd holding the whole file. Ours is closed right after sending,
    // because libwayland duplicates a descriptor it marshals into an event.
    const int fd = memfd_with("hypr-sim-keymap", text.data(), text.size());
    // A failure partway returns an error after the earlier keyboards already got the keymap.
    if (fd < 0) return "error: memfd";
    wl_keyboard_send_keymap(keyboard, format, fd, size);
    close(fd);
  }
  // The reply counts the keyboards told, e.g. "ok 2", or "ok 0" when none are bound.
  return fmt::format("ok {}", sim.seat->keyboards.size());
}

// "seat-capabilities keyboard,pointer,touch|none": every bound seat hears the new set.
std::string capabilities_control(Sim& sim, ControlArgs args) {
  // The set must be a single word, so "keyboard, pointer" with a space is two words and is
  // rejected.
  if (args.size() != 1) return "error: usage: seat-capabilities keyboard,pointer,touch|none";
  auto caps = parse_seat_capabilities(args[0]);
  if (!caps) return fmt::format("error: {}", caps.error());
  if (!sim.seat) return "error: no seat";
  // The option is updated before the bound seats are told, so both always hold the same set.
  sim.options.seat_capabilities = *caps;
  for (wl_resource* seat : sim.seat->seats) wl_seat_send_capabilities(seat, *caps);
  return "ok";
}

}  // namespace

std::string_view control_help() { return kControlHelp; }

// Splits on runs of spaces, tabs, CR and LF, with no quoting: " picture  moving\r" gives
// ["picture", "moving"], so a FILE path with spaces cannot be passed. The views point into `line`
// and must not outlive it.
std::vector<std::string_view> control_words(std::string_view line) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(kBlank, pos);
    // A blank tail ends the loop without adding an empty word.
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(kBlank, start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

void add_base_controls(Sim& sim) {
  // The handlers capture sim by reference, so the Sim must outlive its controls table.
  sim.controls.emplace("keymap", [&sim](ControlArgs args) { return keymap_control(sim, args); });
  sim.controls.emplace("seat-capabilities", [&sim](ControlArgs args) { return capabilities_control(sim, args); });
}

std::string answer_control(Sim& sim, std::string_view line) {
  // The words are views into `line`, which stays alive for the whole call, including the handler.
  const auto words = control_words(line);
  if (words.empty()) return "error: empty command";
  const auto name = words.front();
  const auto args = std::span(words).subspan(1);
  nlohmann::json recorded_args = nlohmann::json::array();
  for (const auto arg : args) recorded_args.push_back(std::string(arg));
  // The record is written before the lookup, so unknown commands are recorded too, with each
  // argument as a string.
  sim.recorder.write({{"source", "control"},
                      {"interface", "hypr_sim_control"},
                      {"request", std::string(name)},
                      {"args", std::move(recorded_args)}});
  const auto found = sim.controls.find(name);
  // The error quotes the whole line, not just the command name.
  if (found == sim.controls.end()) return fmt::format("error: unknown command `{}`", line);
  // Exceptions from a handler are not caught here; the control socket's on_client turns them into
  // an "error:" reply.
  auto reply = found->second(args);
  // Logged only after the handler returns, so the entry carries the reply.
  log_sim.debug("control", ovrin::log::kv("command", line), ovrin::log::kv("reply", reply));
  return reply;
}

}  // namespace hypr::sim
