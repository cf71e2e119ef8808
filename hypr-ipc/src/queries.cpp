/*
 * Turns the compositor's JSON replies for monitors and options into Monitor and OptionValue
 * records, and fetches them over the request socket. Text first passes parse_checked, which parses
 * strictly and rejects a repeated listed key inside a record. The readers then pull each listed
 * field through FieldReader, which checks its type and range. Any failure throws, and
 * parse_monitors and parse_option_value turn every std::exception, whether from the JSON library
 * or the readers, into a Json error holding its message. Keys that are not listed are ignored.
 */
#include "hypr-ipc/queries.hpp"

#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hypr-ipc/request.hpp"

namespace hypr::ipc {
namespace {

using nlohmann::json;

// Thrown inside the readers only; turned into a Json error at the boundary.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only these keys are checked for duplicates; any other key may repeat without error.
constexpr std::array<std::string_view, 13> kMonitorKeys = {
    "id", "name", "description", "width", "height", "refreshRate", "x",
    "y", "scale", "transform", "focused", "disabled", "dpmsStatus"};
constexpr std::array<std::string_view, 6> kOptionKeys = {"option", "set", "int",
                                                         "float", "str", "bool"};

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& keys, const std::string& key) {
  for (const auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Parses `text` strictly (only white space may follow the value) and rejects a listed key
// that occurs twice in a record object: the library itself would keep the last one silently.
// Record objects sit at `record_depth` (1: the top-level value, 2: elements of a top-level
// array).
template <std::size_t N>
json parse_checked(std::string_view text, const std::array<std::string_view, N>& listed,
                   std::size_t record_depth) {
  // There is one frame per open object or array, so the stack size is the nesting depth of the
  // container that the next key belongs to.
  struct Frame {
    bool is_object;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string duplicate;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.push_back({true, {}});
        break;
      case json::parse_event_t::array_start:
        stack.push_back({false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate is kept, so the message names the earliest repeated key. The
        // callback always returns true, so no value is dropped from the result.
        if (stack.size() == record_depth && stack.back().is_object && duplicate.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (is_listed(listed, key) && !stack.back().keys.insert(key).second) duplicate = key;
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  // Parse errors from the library throw here and reach the same catch as ReadError.
  json value = json::parse(text.begin(), text.end(), callback);
  if (!duplicate.empty()) throw ReadError(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

// Reads the listed fields of one record object; `where` prefixes every message.
class FieldReader {
 public:
  FieldReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // The value of a key that must be present and not null.
  const json& required(std::string_view key) const {
    // A null value passes here; the typed read that follows rejects it.
    const json* v = find(key);
    if (v == nullptr) fail(fmt::format("missing field `{}`", key));
    return *v;
  }
  const json* find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // Both stored forms are checked: an unsigned value against Int's maximum and a signed one
  // against Int's bounds. So width -1 fails as out of range, and id 2^63 fails for int64 through
  // the unsigned branch.
  template <class Int>
  Int integer(std::string_view key, const json& v) const {
    static_assert(std::is_integral_v<Int>);
    if (!v.is_number_integer()) fail(type_message(key, v, "an integer"));
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) fail(range_message(key, v));
      return static_cast<Int>(u);
    }
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) fail(range_message(key, v));
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        fail(range_message(key, v));
      }
    }
    return static_cast<Int>(i);
  }
  // Integers are accepted too and converted to double.
  double number(std::string_view key, const json& v) const {
    if (!v.is_number()) fail(type_message(key, v, "a number"));
    return v.get<double>();
  }
  bool boolean(std::string_view key, const json& v) const {
    if (!v.is_boolean()) fail(type_message(key, v, "a boolean"));
    return v.get<bool>();
  }
  std::string text(std::string_view key, const json& v) const {
    if (!v.is_string()) fail(type_message(key, v, "a string"));
    return v.get<std::string>();
  }

  // Absent keys keep the default; null is rejected like any other wrong type.
  template <class T, class Read>
  void optional_into(std::string_view key, T& field, Read read) const {
    if (const json* v = find(key)) field = read(key, *v);
  }
  // Absent keys and null both mean none.
  template <class T, class Read>
  void nullable_into(std::string_view key, std::optional<T>& field, Read read) const {
    if (const json* v = find(key); v != nullptr && !v->is_null()) field = read(key, *v);
  }

  // With where set to monitor 2, a missing name reads as "monitor 2: missing field `name`"; an
  // empty where leaves the message bare.
  [[noreturn]] void fail(const std::string& message) const {
    throw ReadError(where_.empty() ? message : fmt::format("{}: {}", where_, message));
  }

 private:
  static std::string type_message(std::string_view key, const json& v, std::string_view expected) {
    return fmt::format("invalid type for `{}`: {}, expected {}", key, v.type_name(), expected);
  }
  static std::string range_message(std::string_view key, const json& v) {
    return fmt::format("value {} of `{}` is out of range", v.dump(), key);
  }

  // This is a reference, so the reader must not outlive the parsed value it reads.
  const json& object_;
  std::string where_;
};

// The is_object check comes before any field lookup. Each lambda adapts a FieldReader member to
// the (key, value) form that optional_into expects. Absent optional fields keep Monitor's
// defaults, and scale is narrowed to float.
Monitor read_monitor(const json& object, std::size_t index) {
  const FieldReader r(object, fmt::format("monitor {}", index));
  if (!object.is_object()) r.fail(fmt::format("expected an object, found {}", object.type_name()));
  const auto i64 = [&](std::string_view k, const json& v) { return r.integer<std::int64_t>(k, v); };
  const auto i32 = [&](std::string_view k, const json& v) { return r.integer<std::int32_t>(k, v); };
  const auto u32 = [&](std::string_view k, const json& v) { return r.integer<std::uint32_t>(k, v); };
  const auto f64 = [&](std::string_view k, const json& v) { return r.number(k, v); };
  const auto f32 = [&](std::string_view k, const json& v) { return static_cast<float>(r.number(k, v)); };
  const auto boolean = [&](std::string_view k, const json& v) { return r.boolean(k, v); };
  const auto text = [&](std::string_view k, const json& v) { return r.text(k, v); };

  Monitor m;
  m.id = i64("id", r.required("id"));
  m.name = text("name", r.required("name"));
  r.optional_into("description", m.description, text);
  m.width = u32("width", r.required("width"));
  m.height = u32("height", r.required("height"));
  r.optional_into("refreshRate", m.refresh_rate, f64);
  r.optional_into("x", m.x, i32);
  r.optional_into("y", m.y, i32);
  r.optional_into("scale", m.scale, f32);
  r.optional_into("transform", m.transform, i32);
  r.optional_into("focused", m.focused, boolean);
  r.optional_into("disabled", m.disabled, boolean);
  r.optional_into("dpmsStatus", m.dpms_status, boolean);
  return m;
}

// Only option is required; each typed value may be absent or null, and then it stays empty.
OptionValue read_option(const json& object) {
  const FieldReader r(object, "");
  if (!object.is_object()) {
    r.fail(fmt::format("expected an option object, found {}", object.type_name()));
  }
  const auto boolean = [&](std::string_view k, const json& v) { return r.boolean(k, v); };
  const auto text = [&](std::string_view k, const json& v) { return r.text(k, v); };

  OptionValue o;
  o.option = text("option", r.required("option"));
  r.optional_into("set", o.set, boolean);
  r.nullable_into("int", o.int_,
                  [&](std::string_view k, const json& v) { return r.integer<std::int64_t>(k, v); });
  r.nullable_into("float", o.float_, [&](std::string_view k, const json& v) { return r.number(k, v); });
  r.nullable_into("str", o.str, text);
  r.nullable_into("bool", o.bool_, boolean);
  return o;
}

}  // namespace

Result<std::vector<Monitor>> parse_monitors(std::string_view json_text) {
  try {
    // Depth 2 puts the record checks on the objects inside the top-level array. The index goes
    // into every message from read_monitor.
    const json value = parse_checked(json_text, kMonitorKeys, 2);
    if (!value.is_array()) {
      throw ReadError(fmt::format("expected an array of monitors, found {}", value.type_name()));
    }
    std::vector<Monitor> monitors;
    monitors.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) monitors.push_back(read_monitor(value[i], i));
    return monitors;
  } catch (const std::exception& e) {
    return tl::unexpected(Error::json(e.what()));
  }
}

Result<OptionValue> parse_option_value(std::string_view json_text) {
  try {
    // Depth 1 makes the top-level object the record.
    return read_option(parse_checked(json_text, kOptionKeys, 1));
  } catch (const std::exception& e) {
    return tl::unexpected(Error::json(e.what()));
  }
}

Result<std::vector<Monitor>> list_monitors(const HyprInstance& instance) {
  // and_then parses only a successful reply; request errors pass through unchanged.
  return hyprctl_request(instance, "j/monitors all").and_then(parse_monitors);
}

Result<OptionValue> get_option(const HyprInstance& instance, std::string_view name) {
  std::string command = "j/getoption ";
  // The name is appended as given, with no quoting.
  command.append(name);
  return hyprctl_request(instance, command).and_then(parse_option_value);
}

// A bool value wins. Otherwise an integer counts as true when non-zero, so 2 gives true and 0
// gives false. A float or string alone gives nullopt.
std::optional<bool> option_as_bool(const OptionValue& value) {
  if (value.bool_) return *value.bool_;
  if (value.int_) return *value.int_ != 0;
  return std::nullopt;
}

}  // namespace hypr::ipc
