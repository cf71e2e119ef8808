/*
 * Builds the ovrin-probe command line with CLI11 and turns one parse into either a Cli or a
 * CliExit status. A Cli holds the global options and one ProbeCommand. Every option value is
 * stored as raw text in a Value owned by Values and is checked by check_kind during parsing. Each
 * subcommand is paired with a closure that later converts those texts into its command struct.
 * After parsing, help requests are answered here; otherwise the closure of the parsed subcommand
 * builds the command.
 */
#include "cli.hpp"

#include <charconv>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <ovrin-cli/cli.hpp>
#include <ovrin-utf8/utf8.hpp>

namespace ovrin::probe {
namespace {

// Numbers are read strictly: CLI11 alone would accept hexadecimal prefixes and wrap "-1".
template <class T>
std::optional<T> parse_number(const std::string& text) {
  // from_chars reads plain decimal only: no 0x prefix, no leading spaces or plus sign, and no
  // minus for unsigned types. It fails on overflow, so "-1" and "4294967296" give nullopt for
  // uint32.
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "12abc" stops at the letter and is rejected.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

enum class Kind { U32, U64, F64, Text, Path };

// Returns an empty string when the text is acceptable and a message otherwise, the convention of a
// CLI11 validator function. Path accepts any text.
std::string check_kind(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::U32:
      return parse_number<std::uint32_t>(text) ? "" : "must be a decimal integer from 0 to 4294967295";
    case Kind::U64:
      return parse_number<std::uint64_t>(text) ? "" : "must be a decimal integer from 0 to 18446744073709551615";
    case Kind::F64:
      return parse_number<double>(text) ? "" : "must be a decimal number";
    case Kind::Text:
      return ovrin::utf8::is_valid(text) ? "" : "must be UTF-8 text";
    case Kind::Path:
      return "";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// One option whose value arrives as text. The default, when there is one, is that text
// before parsing, so it goes through the same conversion as a typed value.
struct Value {
  std::string text;
  CLI::Option* option = nullptr;

  // option is set by Values::add, so this is valid only for Values made there.
  [[nodiscard]] bool given() const { return option->count() > 0; }
  template <class T>
  [[nodiscard]] T as() const {
    // Dereferences the parse without checking, relying on the text having passed the option's
    // validator or being the default text.
    return *parse_number<T>(text);
  }
  [[nodiscard]] std::optional<std::string> if_given() const {
    return given() ? std::optional(text) : std::nullopt;
  }
};

// Values live at stable addresses while CLI11 writes into them.
class Values {
 public:
  Value* add(CLI::App* app, const std::string& name, const std::string& value_name, Kind kind,
             const std::string& help, const std::optional<std::string>& default_text = std::nullopt) {
    // Each Value sits on the heap, so value.text keeps its address when values_ grows. CLI11 keeps
    // a reference to that string and writes into it during parsing.
    auto& value = *values_.emplace_back(std::make_unique<Value>());
    value.option = app->add_option(name, value.text, help)->type_name(value_name);
    // The validator only returns check_kind's verdict and leaves the text as it is.
    value.option->check(CLI::Validator([kind](std::string& text) { return check_kind(kind, text); }, "", ""));
    // The default is stored as text, so as<T> later parses it exactly like a given value. With no
    // default, text stays empty until the option is given.
    if (default_text) value.option->default_val(*default_text);
    return &value;
  }
  Value* add_words(CLI::App* app, const std::string& name, const std::string& value_name,
                   const std::vector<std::string>& words, const std::string& help) {
    auto& value = *values_.emplace_back(std::make_unique<Value>());
    // Word options get only a membership check, against words such as gpu and cpu, and no default.
    value.option = app->add_option(name, value.text, help)->type_name(value_name)->check(CLI::IsMember(words));
    return &value;
  }

 private:
  std::vector<std::unique_ptr<Value>> values_;
};

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Check that this machine can run ovrin", "ovrin-probe"};
  app.set_version_flag("-V,--version", fmt::format("ovrin-probe {}", probe_version));
  // At most one subcommand here; that there is one is checked after parsing, since CLI11
  // checks its requirements before the words it did not understand and would say only
  // that a subcommand is required where it met a word it does not know.
  app.require_subcommand(0, 1);
  // Global options are accepted after the subcommand's name too.
  app.fallthrough();
  // Values must outlive parsing and the command closures, which hold Value pointers; everything
  // that uses them runs before this function returns.
  Values values;

  auto* display = values.add(&app, "--display", "DISPLAY", Kind::Text,
                             "Wayland socket name (defaults to WAYLAND_DISPLAY, then the Hyprland instance)");
  auto* instance = values.add(&app, "--instance", "INSTANCE", Kind::Text, "Hyprland instance signature");
  auto* render_node =
      values.add(&app, "--render-node", "RENDER_NODE", Kind::Path, "DRM render node for GBM and Vulkan");
  auto* video = values.add_words(&app, "--video", "VIDEO", {"gpu", "cpu"},
                                 "Video pipeline to probe: `gpu` (Vulkan compute + VA-API) or `cpu` (OpenH264). "
                                 "Overrides the OVRIN_VIDEO environment variable");
  auto* capture = values.add_words(
      &app, "--capture", "CAPTURE", {"auto", "dmabuf", "shm"},
      "Capture buffers for `capture` and `pipeline`: `auto` (dmabufs, with the server's wl_shm fallbacks), "
      "`dmabuf` or `shm` (the compositor reads each frame back; CPU pipeline only). Overrides the OVRIN_CAPTURE "
      "environment variable");

  // Each subcommand, and what to make of it once it parsed.
  std::vector<std::pair<CLI::App*, std::function<ProbeCommand()>>> commands;
  // For subcommands without options, the command struct is copied into the closure and returned
  // unchanged.
  auto simple = [&](const char* name, const char* about, auto command) {
    commands.emplace_back(app.add_subcommand(name, about), [command] { return ProbeCommand(command); });
  };

  simple("protocols", "List Wayland globals and check the ones ovrin needs", cmd::Protocols{});
  simple("outputs", "List outputs (Wayland view and hyprctl view)", cmd::Outputs{});
  simple("permissions", "Report Hyprland permission settings that can block capture", cmd::Permissions{});
  const char* gpu_about = "GPU tier: the Vulkan compute device and the VA-API H.264 codec";
  simple("gpu", gpu_about, cmd::Gpu{});

  {
    auto* sub = app.add_subcommand(
        "surfaces",
        "The GPU hand-off: a VA-API surface written by the Vulkan split shader and read back through the driver");
    // Width and height fall back to 640x360 through their default text.
    auto* width = values.add(sub, "--width", "WIDTH", Kind::U32, "", "640");
    auto* height = values.add(sub, "--height", "HEIGHT", Kind::U32, "", "360");
    // The closure copies the Value pointers; they stay valid while values and app live.
    commands.emplace_back(sub, [=] {
      return ProbeCommand(cmd::Surfaces{width->as<std::uint32_t>(), height->as<std::uint32_t>()});
    });
  }
  {
    auto* sub = app.add_subcommand("roundtrip", "Encode and decode synthetic BGRA frames end to end on the GPU");
    auto* width = values.add(sub, "--width", "WIDTH", Kind::U32, "", "640");
    auto* height = values.add(sub, "--height", "HEIGHT", Kind::U32, "", "360");
    auto* frames = values.add(sub, "--frames", "FRAMES", Kind::U64, "", "10");
    auto* single = sub->add_flag("--single")->description("Single 4:2:0 stream instead of Dual420 4:4:4");
    auto* bitrate = values.add(sub, "--bitrate", "BITRATE", Kind::U32,
                               "Bits per second per stream (default: 4x the server default, as the synthetic "
                               "stripes are a worst case for 4:2:0 chroma)");
    auto* adapt = sub->add_flag("--adapt")->description("Drop the bitrate to a quarter for the middle third of the run and restore it, to "
                                "exercise the live rate-control update");
    auto* decode = values.add_words(sub, "--decode", "DECODE", {"gpu", "cpu"},
                                    "Decode on a different tier to exercise mixed CPU/GPU streams");
    auto* delay = values.add(sub, "--frame-delay-ms", "FRAME_DELAY_MS", Kind::U64,
                             "Delay each encoded packet before decoding, to model a slow server", "0");
    commands.emplace_back(sub, [=] {
      cmd::Roundtrip r;
      r.width = width->as<std::uint32_t>();
      r.height = height->as<std::uint32_t>();
      r.frames = frames->as<std::uint64_t>();
      r.single = single->count() > 0;
      // Without --bitrate, r.bitrate keeps whatever cmd::Roundtrip sets it to.
      if (bitrate->given()) r.bitrate = bitrate->as<std::uint32_t>();
      r.adapt = adapt->count() > 0;
      // decode stays nullopt unless --decode is given, since word options have no default.
      r.decode = decode->if_given();
      r.frame_delay_ms = delay->as<std::uint64_t>();
      return ProbeCommand(r);
    });
  }
  {
    auto* sub = app.add_subcommand("capture", "Capture one frame of an output and write it as PNG");
    auto* output = values.add(sub, "--output", "OUTPUT", Kind::Text, "");
    auto* png = values.add(sub, "--png", "PNG", Kind::Path, "", "capture.png");
    auto* cursor = sub->add_flag("--cursor")->description("Also wait for a cursor shape event");
    commands.emplace_back(sub, [=] {
      // png->text always holds a path, either the given one or the default capture.png.
      return ProbeCommand(cmd::Capture{output->if_given(), png->text, cursor->count() > 0});
    });
  }
  {
    auto* sub = app.add_subcommand("input", "Move the pointer to the middle of an output and type text");
    auto* output = values.add(sub, "--output", "OUTPUT", Kind::Text, "");
    auto* text = values.add(sub, "--text", "TEXT", Kind::Text, "", "hello");
    auto* click = sub->add_flag("--click")->description("Click the left button at the centre before typing");
    commands.emplace_back(sub, [=] {
      return ProbeCommand(cmd::Input{output->if_given(), text->text, click->count() > 0});
    });
  }
  {
    auto* sub = app.add_subcommand("pipeline",
                                   "Capture one output frame and run it through the full Dual420 4:4:4 pipeline: "
                                   "dmabuf import, GPU split, encode, decode, GPU recombine");
    auto* output = values.add(sub, "--output", "OUTPUT", Kind::Text, "");
    commands.emplace_back(sub, [=] { return ProbeCommand(cmd::Pipeline{output->if_given()}); });
  }
  {
    auto* sub =
        app.add_subcommand("serve-test", "Connect to a running `ovrin-server --listen` and decode a few frames");
    auto* connect = values.add(sub, "--connect", "CONNECT", Kind::Text, "", "127.0.0.1:9000");
    auto* frames = values.add(sub, "--frames", "FRAMES", Kind::U64, "", "30");
    commands.emplace_back(sub, [=] { return ProbeCommand(cmd::ServeTest{connect->text, frames->as<std::uint64_t>()}); });
  }
  {
    auto* sub = app.add_subcommand("stream-bench",
                                   "Stream from a running `ovrin-server --listen` for a while and report startup "
                                   "milestones, frame rate, interval jitter, latency and bandwidth");
    auto* connect = values.add(sub, "--connect", "CONNECT", Kind::Text, "", "127.0.0.1:9000");
    auto* seconds = values.add(sub, "--seconds", "SECONDS", Kind::F64, "", "10");
    // Both default to 0, which per the help leaves the stream size alone.
    auto* width = values.add(sub, "--width", "WIDTH", Kind::U32,
                             "Ask the server for this stream size (0 = leave it alone)", "0");
    auto* height = values.add(sub, "--height", "HEIGHT", Kind::U32, "", "0");
    auto* no_decode = sub->add_flag("--no-decode")->description("Ack frames without decoding them (server-side throughput only)");
    auto* csv = values.add(sub, "--csv", "CSV", Kind::Path, "Write one CSV row per frame here");
    auto* timeline =
        sub->add_flag("--timeline")->description("Print a per-second table of fps, kbit/s, keyframes and reconfigs");
    commands.emplace_back(sub, [=] {
      cmd::StreamBench s;
      s.connect = connect->text;
      s.seconds = seconds->as<double>();
      s.width = width->as<std::uint32_t>();
      s.height = height->as<std::uint32_t>();
      s.no_decode = no_decode->count() > 0;
      // --csv has no default, so s.csv is set only when the option is given.
      if (csv->given()) s.csv = csv->text;
      s.timeline = timeline->count() > 0;
      return ProbeCommand(s);
    });
  }
  {
    auto* sub = app.add_subcommand("clipboard", "Watch or set the compositor's text clipboard (ext-data-control)");
    auto* set = values.add(sub, "--set", "SET", Kind::Text,
                           "Set the selection to this text and hold it, instead of watching");
    auto* secs = values.add(sub, "--secs", "SECS", Kind::U64, "Seconds to run", "3");
    commands.emplace_back(sub, [=] { return ProbeCommand(cmd::Clipboard{set->if_given(), secs->as<std::uint64_t>()}); });
  }
  {
    auto* sub = app.add_subcommand("keymap",
                                   "Print the keysym on Caps Lock in each keymap the compositor serves its clients, "
                                   "which is the keymap of the keyboard used last");
    auto* secs = values.add(sub, "--secs", "SECS", Kind::U64, "Seconds to watch", "3");
    auto* caps = values.add(sub, "--caps", "CAPS", Kind::Text, "Pass when a keymap seen maps Caps Lock to this keysym");
    commands.emplace_back(sub, [=] { return ProbeCommand(cmd::Keymap{secs->as<std::uint64_t>(), caps->if_given()}); });
  }
  {
    auto* sub = app.add_subcommand("bench", "Micro-benchmark the CPU colour/split reference the GPU shaders replace");
    auto* iters = values.add(sub, "--iters", "ITERS", Kind::U64, "", "100");
    commands.emplace_back(sub, [=] { return ProbeCommand(cmd::Bench{iters->as<std::uint64_t>()}); });
  }
  simple("all", "Run every non-interactive check", cmd::All{});
  // `vulkan` runs `gpu`; an empty group keeps it out of the help.
  commands.emplace_back(app.add_subcommand("vulkan", gpu_about)->group(""), [] { return ProbeCommand(cmd::Gpu{}); });

  // `help` prints the program's help, or that of the subcommand it names.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  // help_topic stays empty when help is given no name.
  help->add_option("COMMAND", help_topic, "The subcommand to describe");

  ovrin::cli::use_help_layout(app);
  ovrin::cli::once_each(app);

  // With no arguments at all, the help goes to stderr with exit status 2, before CLI11 parses
  // anything.
  if (argc <= 1) {
    std::cerr << app.help();
    return CliExit{2};
  }
  try {
    app.parse(argc, argv);
    // This is the one-subcommand requirement left out of require_subcommand. The throw reaches the
    // same catch as CLI11's own errors.
    if (app.get_subcommands().empty()) throw CLI::RequiredError::Subcommand(1);
    if (help->parsed() && !help_topic.empty()) {
      // get_subcommand throws for an unknown name, caught below. A subcommand with an empty group,
      // such as vulkan, is reported as not found too.
      auto* topic = app.get_subcommand(help_topic);
      if (topic->get_group().empty()) throw CLI::OptionNotFound(help_topic);
      std::cout << topic->help();
      return CliExit{0};
    }
    // help without a topic prints the full help to stdout with status 0.
    if (help->parsed()) {
      std::cout << app.help();
      return CliExit{0};
    }
  } catch (const CLI::Error& e) {
    return CliExit{ovrin::cli::exit_status(app, e, "ovrin-probe [OPTIONS] <COMMAND>")};
  }

  Cli cli;
  cli.display = display->if_given();
  cli.instance = instance->if_given();
  // render_node keeps Cli's own default unless the option is given.
  if (render_node->given()) cli.render_node = render_node->text;
  cli.video = video->if_given();
  cli.capture = capture->if_given();
  // Only the first parsed subcommand builds the command. At most one can be parsed, and the check
  // above guarantees at least one.
  for (auto& [sub, make] : commands) {
    if (sub->parsed()) {
      cli.command = make();
      break;
    }
  }
  return cli;
}

}  // namespace ovrin::probe
