#pragma once
// What one hypr-sim process pretends to be: its outputs, the globals it offers, the
// Hyprland instance it publishes and where it records what clients asked of it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace hypr::sim {

// One monitor: a wl_output global (unless disabled) and one record of the monitors query.
struct OutputConfig {
  std::string name;
  std::string description;  // empty: "hypr-sim <name>"
  std::int32_t width = 0;   // mode size in pixels
  std::int32_t height = 0;
  std::int32_t refresh_mhz = 60000;
  double scale = 1.0;
  std::uint32_t transform = 0;           // wl_output transform, 0..7
  std::optional<std::int32_t> x;         // layout position; absent: placed left to right
  std::optional<std::int32_t> y;
  bool focused = false;
  bool disabled = false;                 // listed by "monitors all" only, no wl_output
};

// A global the stand-in offers, at one version.
struct GlobalChoice {
  std::string interface;
  std::uint32_t version = 0;
};

// A value the getoption query answers for one option name.
struct OptionSetting {
  enum class Kind { Int, Float, Str, Bool };
  Kind kind = Kind::Int;
  std::int64_t int_value = 0;
  double float_value = 0.0;
  std::string str_value;
  bool bool_value = false;
};

struct SimOptions {
  std::filesystem::path runtime_dir;       // XDG_RUNTIME_DIR of the pretend session
  std::string signature;                   // instance directory name under hypr/
  std::string socket_name;                 // empty: first free wayland-N
  std::vector<OutputConfig> outputs;
  std::vector<GlobalChoice> globals;       // in advertising order
  std::string seat_name = "seat0";
  std::uint32_t seat_capabilities = 2;     // wl_seat capability bits; keyboard by default
  std::string keymap_layout = "us";
  std::string keymap_variant;
  std::string keymap_options;
  std::optional<std::filesystem::path> keymap_file;
  std::uint64_t dmabuf_main_device = 0;    // dev_t announced as main_device
  std::map<std::string, OptionSetting> hypr_options;
  std::optional<std::filesystem::path> record_file;
  std::string capture_picture = "moving";  // what captured frames show
  // Where the control socket is served; absent: kControlSocketName in the instance directory.
  std::optional<std::filesystem::path> control_socket;
};

inline constexpr std::string_view kControlSocketName = "control.sock";

// "DP-1,1920x1080@60,scale=1.25,transform=1,pos=0x0,description=TEXT,focused,disabled"
[[nodiscard]] tl::expected<OutputConfig, std::string> parse_output_config(std::string_view text);
// "wl_seat" or "wl_seat@5"
[[nodiscard]] tl::expected<GlobalChoice, std::string> parse_global_choice(std::string_view text);
// "keyboard,pointer,touch" (any subset, or "none")
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_seat_capabilities(std::string_view text);
// "226:128"
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_device_number(std::string_view text);
// "NAME=int:1", "NAME=float:1.5", "NAME=str:text", "NAME=bool:true"
[[nodiscard]] tl::expected<std::pair<std::string, OptionSetting>, std::string> parse_option_setting(
    std::string_view text);

// Fills layout positions that were not given: left to right by logical width, in order.
// Marks the first enabled output focused when none is.
void place_outputs(std::vector<OutputConfig>& outputs);

// Checks and completes a set of global choices against what the stand-in implements:
// unknown interfaces and versions above the implemented one are refused.
[[nodiscard]] tl::expected<void, std::string> check_globals(const std::vector<GlobalChoice>& globals);

// The globals the stand-in implements, with their highest and default versions.
struct GlobalKind {
  std::string_view interface;
  std::uint32_t max_version;
  bool offered_by_default;
};
[[nodiscard]] std::span<const GlobalKind> global_kinds();

}  // namespace hypr::sim
