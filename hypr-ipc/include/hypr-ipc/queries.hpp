#pragma once
// The two JSON queries: the monitor list and one option's value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hypr-ipc/error.hpp"
#include "hypr-ipc/instance.hpp"

namespace hypr::ipc {

// One monitor of the "monitors all" reply (disabled monitors included). Keys absent from the
// reply take the defaults below; `id`, `name`, `width` and `height` must be present.
struct Monitor {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::uint32_t width = 0;   // mode size in pixels, before the transform
  std::uint32_t height = 0;
  double refresh_rate = 0.0;  // Hz (`refreshRate`)
  std::int32_t x = 0;
  std::int32_t y = 0;
  float scale = 1.0F;
  std::int32_t transform = 0;  // wl_output transform; odd values are rotated by 90 or 270
  bool focused = false;
  bool disabled = false;
  bool dpms_status = true;  // `dpmsStatus`: powered on unless the compositor says otherwise

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The reply to "getoption NAME". The value fields carry a trailing underscore where the
// reply's key is a C++ keyword.
struct OptionValue {
  std::string option;
  bool set = false;
  std::optional<std::int64_t> int_;
  std::optional<double> float_;
  std::optional<std::string> str;
  std::optional<bool> bool_;

  friend bool operator==(const OptionValue&, const OptionValue&) = default;
};

// Sends "j/monitors all" and reads the reply as an array of Monitor, in the reply's order.
[[nodiscard]] Result<std::vector<Monitor>> list_monitors(const HyprInstance& instance);

// Sends "j/getoption NAME" and reads the reply as one OptionValue. An unknown option's
// plain-text answer is a Json error.
[[nodiscard]] Result<OptionValue> get_option(const HyprInstance& instance, std::string_view name);

// `bool_` when present, else whether `int_` is non-zero when present, else nothing.
[[nodiscard]] std::optional<bool> option_as_bool(const OptionValue& value);

// The readers behind the two queries. Rules shared by both: unknown keys are ignored, a
// known key twice in one object is an error, so is a value of the wrong JSON type (integer
// fields take only integers in range; null only where a field is optional), and only white
// space may follow the JSON value. Every failure is a Json error.
[[nodiscard]] Result<std::vector<Monitor>> parse_monitors(std::string_view json_text);
[[nodiscard]] Result<OptionValue> parse_option_value(std::string_view json_text);

}  // namespace hypr::ipc
