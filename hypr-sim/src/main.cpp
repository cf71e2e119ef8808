// hypr-sim: a headless stand-in for a Hyprland session. It offers Wayland globals on a
// real socket, publishes a Hyprland instance directory with a command socket, and writes
// every request it receives to a record file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ovrin-log/log.hpp>

#include "hypr-sim/options.hpp"
#include "run.hpp"

namespace {

using hypr::sim::SimOptions;

// Turns a parser of ours into a CLI11 check so bad values are reported like CLI11's own.
template <class Parse>
CLI::Validator valid(Parse parse, std::string name) {
  // Parse must return a value that tests as bool and offers error() on failure. CLI11 treats the
  // empty string as valid and any other string as the message. The parsed value is discarded; main
  // parses the accepted text again later.
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto parsed = parse(value);
        return parsed ? std::string{} : parsed.error();
      },
      "", std::move(name));
}

}  // namespace

// Steps run in order. First it parses the command line and fills in defaults that depend on the
// environment. Then it converts the collected strings into SimOptions and validates the final
// global list. Last, run_sim takes over, and its result is the exit code.
int main(int argc, char** argv) {
  ovrin::log::init_from_env();

  // The help text pulls in the default control socket name and control_help()'s list of commands.
  const std::string description = fmt::format(
      "hypr-sim: a headless stand-in for a Hyprland session, for tests and demos.\n"
      "It listens on a Wayland socket in the runtime directory, publishes the Hyprland instance\n"
      "directory <runtime-dir>/hypr/<signature>/ (hyprland.lock and the command socket\n"
      ".socket.sock, answering \"j/monitors all\" and \"j/getoption NAME\"), prints\n"
      "\"hypr-sim ready display=... signature=... runtime_dir=...\" on standard output once\n"
      "clients can connect, and exits cleanly on SIGTERM or SIGINT.\n"
      "\n"
      "Tests drive it through its control socket (--control; by default {} in the instance\n"
      "directory): one command per line, answered by one line \"ok ...\" or \"error: ...\" once\n"
      "its events went out to the clients. Every command is recorded as interface\n"
      "hypr_sim_control. Commands:\n"
      "{}",
      hypr::sim::kControlSocketName, hypr::sim::control_help());
  CLI::App app{description, "hypr-sim"};

  // Values whose types fit are parsed straight into options. The others are collected as strings
  // and converted after parsing, once defaults are known.
  SimOptions options;
  std::string runtime_dir;
  std::vector<std::string> outputs;
  std::vector<std::string> globals;
  std::vector<std::string> without;
  // These string defaults go through the same parsers as user values below, and
  // capture_default_str shows them in --help.
  std::string seat_caps = "keyboard";
  std::string main_device = "226:128";
  std::vector<std::string> hypr_options;
  std::string keymap_file;
  std::string record_file;
  std::string control_socket;

  app.add_option("--runtime-dir", runtime_dir,
                 "Runtime directory holding the Wayland socket and hypr/ (default: $XDG_RUNTIME_DIR)");
  app.add_option("--signature", options.signature,
                 "Hyprland instance signature, the name of the instance directory (default: hypr-sim_<pid>)");
  app.add_option("--socket", options.socket_name, "Wayland socket name (default: the first free wayland-N)");
  // The check only validates each text; the configs are built again below, which lets that code
  // dereference parse_output_config's result directly.
  app.add_option("--output", outputs,
                 "An output, repeatable: NAME,WIDTHxHEIGHT[@HZ][,scale=S][,transform=0..7][,pos=XxY]"
                 "[,description=TEXT][,focused][,disabled]. A disabled output is listed by \"monitors all\" "
                 "but has no wl_output. Default: DP-1,1920x1080@60")
      ->check(valid(hypr::sim::parse_output_config, "OUTPUT"));
  app.add_option("--global", globals,
                 "Offer a global, repeatable: INTERFACE or INTERFACE@VERSION (adds it or changes its version). "
                 "Implemented: wl_output (up to 4), wl_seat (7), wl_shm (1), zwp_linux_dmabuf_v1 (4), "
                 "ext_output_image_capture_source_manager_v1 (1), ext_image_copy_capture_manager_v1 (1), "
                 "zwp_virtual_keyboard_manager_v1 (1), zwlr_virtual_pointer_manager_v1 (2), "
                 "ext_data_control_manager_v1 (1). "
                 "Offered by default, as a Hyprland session does: all of them at their highest version "
                 "but zwp_linux_dmabuf_v1")
      ->check(valid(hypr::sim::parse_global_choice, "GLOBAL"));
  app.add_option("--without", without, "Do not offer this global, repeatable: INTERFACE (one offered by default or by --global)");
  app.add_option("--seat-capabilities", seat_caps, "Seat capabilities: keyboard,pointer,touch or none")
      ->capture_default_str()
      ->check(valid(hypr::sim::parse_seat_capabilities, "CAPS"));
  app.add_option("--seat-name", options.seat_name, "Seat name")->capture_default_str();
  app.add_option("--keymap-layout", options.keymap_layout, "XKB layout of the seat's keymap")->capture_default_str();
  app.add_option("--keymap-variant", options.keymap_variant, "XKB variant of the seat's keymap");
  app.add_option("--keymap-options", options.keymap_options, "XKB options of the seat's keymap");
  app.add_option("--keymap-file", keymap_file, "Send this xkb_v1 keymap text instead of compiling one")
      ->check(CLI::ExistingFile);
  app.add_option("--dmabuf-main-device", main_device,
                 "Device number MAJOR:MINOR the dmabuf feedback names as main device (offering "
                 "zwp_linux_dmabuf_v1 needs --global zwp_linux_dmabuf_v1)")
      ->capture_default_str()
      ->check(valid(hypr::sim::parse_device_number, "MAJOR:MINOR"));
  app.add_option("--option", hypr_options,
                 "A value for \"getoption\", repeatable: NAME=int:N, NAME=float:X, NAME=str:TEXT or "
                 "NAME=bool:true|false. Other names are answered \"no such option\"")
      ->check(valid(hypr::sim::parse_option_setting, "NAME=TYPE:VALUE"));
  app.add_option("--record", record_file,
                 "Write every Wayland request and IPC command received, one JSON object per line "
                 "(t_ns, source, interface, request, args)");

  app.add_option("--capture-picture", options.capture_picture,
                 "What captured frames show: stress or moving (the whole picture changes every frame), "
                 "still (the same picture every frame), text (fine text-like detail, one character typed "
                 "per frame), desktop (a terminal scrolls a line a frame, its cursor blinks), typing (an "
                 "editor gains three characters a frame), window-drag (a window moves over a still "
                 "desktop) or video (a 640x360 moving region in a still page). All but still carry the "
                 "frame counter in the top-left 32 cells of 8x8 pixels. Cursor images follow their number.")
      ->capture_default_str()
      ->check(CLI::IsMember({"stress", "moving", "still", "text", "desktop", "typing", "window-drag", "video"}));
  // Dialect names match case-insensitively, so --ipc-dialect LUA selects Lua. default_str only
  // affects what --help shows.
  const std::map<std::string, hypr::sim::IpcDialect> dialects{{"legacy", hypr::sim::IpcDialect::Legacy},
                                                              {"lua", hypr::sim::IpcDialect::Lua},
                                                              {"bare", hypr::sim::IpcDialect::Bare}};
  app.add_option("--ipc-dialect", options.ipc_dialect,
                 "How the command socket takes configuration: legacy (keyword, plain dispatchers), lua "
                 "(refuses keyword with \"non-legacy\" and plain dpms with \"lua\"; takes eval hl.monitor and "
                 "dispatch hl.dsp.dpms) or bare (answers keyword \"unknown request\")")
      ->transform(CLI::CheckedTransformer(dialects, CLI::ignore_case))
      ->default_str("legacy");
  app.add_option("--control", control_socket,
                 "Serve the control socket at this path (default: control.sock in the instance directory)");

  app.set_version_flag("-V,--version", HYPR_SIM_VERSION);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end successfully; every command-line error exits 2, as the other
    // programs of the tree do (CLI11's own codes run from 100 to 127).
    return app.exit(e) == 0 ? 0 : 2;
  }

  // An empty --runtime-dir, given or not, falls back to XDG_RUNTIME_DIR. An unset or empty
  // variable exits with 2.
  if (runtime_dir.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env == nullptr || *env == '\0') {
      std::cerr << "hypr-sim: no runtime directory: pass --runtime-dir or set XDG_RUNTIME_DIR\n";
      return 2;
    }
    runtime_dir = env;
  }
  options.runtime_dir = runtime_dir;
  // The default signature is, for example, hypr-sim_4242 for pid 4242. The check below rejects any
  // slash, "." and "..", which would not name a single directory under hypr/.
  if (options.signature.empty()) options.signature = fmt::format("hypr-sim_{}", getpid());
  if (options.signature.find('/') != std::string::npos || options.signature == "." || options.signature == "..") {
    std::cerr << "hypr-sim: --signature must be a plain directory name\n";
    return 2;
  }

  // With no --output, a single DP-1 at 1920x1080 and 60 Hz is used.
  if (outputs.empty()) outputs.emplace_back("DP-1,1920x1080@60");
  // Outputs keep command-line order, and that order gives their ids in the monitors reply.
  for (const auto& text : outputs) options.outputs.push_back(*hypr::sim::parse_output_config(text));
  hypr::sim::place_outputs(options.outputs);

  // Starts from the globals offered by default, each at its highest version.
  for (const auto& kind : hypr::sim::global_kinds()) {
    if (kind.offered_by_default) options.globals.push_back({std::string(kind.interface), kind.max_version});
  }
  // A --global naming an interface already listed changes its version; for example, wl_seat@5
  // turns the default wl_seat 7 into 5. A new interface is appended.
  for (const auto& text : globals) {
    auto choice = *hypr::sim::parse_global_choice(text);
    bool replaced = false;
    for (auto& existing : options.globals) {
      if (existing.interface == choice.interface) {
        existing.version = choice.version;
        replaced = true;
      }
    }
    if (!replaced) options.globals.push_back(choice);
  }
  // --without runs after --global, so it removes an interface even if --global named it. Naming
  // one not in the list exits with 2.
  for (const auto& name : without) {
    if (std::erase_if(options.globals, [&](const auto& g) { return g.interface == name; }) == 0) {
      std::cerr << "hypr-sim: --without " << name << ": not an offered global\n";
      return 2;
    }
  }
  // check_globals sees the final list; its error text is printed, and the program exits with 2.
  if (auto checked = hypr::sim::check_globals(options.globals); !checked) {
    std::cerr << "hypr-sim: " << checked.error() << '\n';
    return 2;
  }

  // These dereferences rely on the validators having accepted the same strings.
  options.seat_capabilities = *hypr::sim::parse_seat_capabilities(seat_caps);
  options.dmabuf_main_device = *hypr::sim::parse_device_number(main_device);
  for (const auto& text : hypr_options) options.hypr_options.insert(*hypr::sim::parse_option_setting(text));
  // An empty string means the option was not given and leaves the optional unset.
  if (!keymap_file.empty()) options.keymap_file = keymap_file;
  if (!record_file.empty()) options.record_file = record_file;
  if (!control_socket.empty()) options.control_socket = control_socket;

  return hypr::sim::run_sim(std::move(options));
}
