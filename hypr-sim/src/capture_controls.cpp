// The screen-capture controls (listed in hypr-sim --help): they change the picture or
// inject a fault; their events reach the clients before the reply does.

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_sim.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

// Reads a whole number, in hex when the text starts with 0x or 0X: "0x1f" gives 31 and "12a" gives
// none, because from_chars stops at the 'a' and all of the text must be used. A signed T takes a
// leading minus ("-5" for int32), but an unsigned T refuses it.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Empty parts are skipped, so "1,,2," gives {1, 2} and "" gives an empty list rather than an
// error. An empty list is how a caller clears the formats.
std::optional<std::vector<std::uint32_t>> code_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!part.empty()) {
      auto v = number<std::uint32_t>(part);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "FOURCC:MOD:MOD,FOURCC:MOD"
std::optional<std::vector<CaptureDmabufFormat>> dmabuf_list(std::string_view text) {
  // Each comma-separated entry is a fourcc followed by zero or more modifiers after colons:
  // "7:1:2,9" gives two formats, the first with modifiers {1, 2} and the second with none. An
  // empty entry ("7,,9") or an empty modifier fails the whole list, while "" gives an empty list.
  std::vector<CaptureDmabufFormat> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto comma = text.find(',', start);
    auto entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    CaptureDmabufFormat format;
    bool first = true;
    while (true) {
      const auto colon = entry.find(':');
      auto v = number<std::uint64_t>(entry.substr(0, colon));
      if (!v) return std::nullopt;
      if (first) {
        // Only the fourcc is narrowed to 32 bits; the modifiers keep all 64.
        format.fourcc = static_cast<std::uint32_t>(*v);
        first = false;
      } else {
        format.modifiers.push_back(*v);
      }
      if (colon == std::string_view::npos) break;
      entry.remove_prefix(colon + 1);
    }
    out.push_back(std::move(format));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The names map to 0, 1 and 2, the values queued in fail_next and cursor_fail_next.
std::optional<std::uint32_t> failure_reason(std::string_view text) {
  if (text == "unknown") return 0;
  if (text == "buffer_constraints") return 1;
  if (text == "stopped") return 2;
  return std::nullopt;
}

std::optional<bool> on_off(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// `w` starts with "cursor"; each subcommand is matched on its name and its word count together, so
// "cursor enter now" with an extra word ends in the unknown-command reply.
std::string run_cursor(CaptureSim& c, const std::vector<std::string_view>& w) {
  if (w.size() == 2 && w[1] == "enter") {
    c.cursor_enter();
    return "ok";
  }
  if (w.size() == 2 && w[1] == "leave") {
    c.cursor_leave();
    return "ok";
  }
  if (w.size() == 4 && (w[1] == "position" || w[1] == "hotspot")) {
    auto x = number<std::int32_t>(w[2]);
    auto y = number<std::int32_t>(w[3]);
    if (!x || !y) return "error: expected two whole numbers";
    if (w[1] == "position") {
      c.cursor_move(*x, *y);
    } else {
      c.cursor_hotspot(*x, *y);
    }
    return "ok";
  }
  if (w.size() == 3 && w[1] == "image") {
    auto n = number<std::uint32_t>(w[2]);
    if (!n) return "error: expected an image number";
    c.cursor_change_image(*n);
    return "ok";
  }
  if (w.size() == 3 && w[1] == "constraints") {
    auto v = on_off(w[2]);
    if (!v) return "error: expected on or off";
    c.cursor_constraints = *v;
    return "ok";
  }
  if ((w.size() == 3 || w.size() == 4) && w[1] == "fail") {
    auto reason = failure_reason(w[2]);
    if (!reason) return "error: expected unknown, buffer_constraints or stopped";
    // Without a count one failure is queued; a count of 0 queues none but still replies ok.
    auto count = w.size() == 4 ? number<std::uint32_t>(w[3]) : std::optional<std::uint32_t>(1);
    if (!count) return "error: expected a count";
    for (std::uint32_t i = 0; i < *count; ++i) c.cursor_fail_next.push_back(*reason);
    return "ok";
  }
  if (w.size() == 3 && w[1] == "formats") {
    auto codes = code_list(w[2]);
    if (!codes) return "error: expected wl_shm codes separated by commas";
    c.cursor_shm_formats = *codes;
    return "ok";
  }
  return "error: unknown cursor command";
}

// `w` holds the command's name and its arguments.
std::string run_capture_command(CaptureSim& c, const std::vector<std::string_view>& w) {
  // w[0] is always present, because add_capture_controls puts the control's name first in every
  // vector it builds.
  const std::string_view cmd = w[0];
  if (cmd == "picture" && w.size() == 2) {
    auto mode = parse_picture_mode(w[1]);
    if (!mode) return "error: expected stress, still, text, desktop, typing, window-drag or video";
    c.picture = *mode;
    // A new picture counts as a screen change, so a frame held under "hold on" finishes and shows
    // it.
    c.screen_changed();
    return "ok";
  }
  if (cmd == "transform" && w.size() == 2) {
    auto t = number<std::uint32_t>(w[1]);
    if (!t || *t > 7) return "error: expected a transform from 0 to 7";
    c.transform = *t;
    c.screen_changed();
    return "ok";
  }
  if (cmd == "size" && w.size() == 2) {
    // "1920x1080" splits at the first 'x'; with no 'x' the height is none and "x1080" has an empty
    // width, so both are refused. Zero is accepted, negatives are not.
    const auto x = w[1].find('x');
    auto width = number<std::int32_t>(w[1].substr(0, x));
    auto height = x == std::string_view::npos ? std::nullopt : number<std::int32_t>(w[1].substr(x + 1));
    if (!width || !height || *width < 0 || *height < 0) return "error: expected WIDTHxHEIGHT";
    c.width = *width;
    c.height = *height;
    // A new size both sends every session new constraints and counts as a screen change.
    c.announce_all();
    c.screen_changed();
    return "ok";
  }
  if (cmd == "formats" && w.size() >= 2) {
    std::vector<std::uint32_t> shm;
    std::vector<CaptureDmabufFormat> dmabuf;
    // A later shm= or dmabuf= word replaces an earlier one, and a kind not named becomes empty:
    // "formats shm=1" also clears the dmabuf formats. Nothing changes unless every word parses.
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].starts_with("shm=")) {
        auto codes = code_list(w[i].substr(4));
        if (!codes) return "error: bad shm format list";
        shm = *codes;
      } else if (w[i].starts_with("dmabuf=")) {
        auto list = dmabuf_list(w[i].substr(7));
        if (!list) return "error: bad dmabuf format list";
        dmabuf = *list;
      } else {
        return "error: expected shm=... or dmabuf=...";
      }
    }
    c.shm_formats = std::move(shm);
    c.dmabuf_formats = std::move(dmabuf);
    c.announce_all();
    return "ok";
  }
  if (cmd == "constraints" && w.size() == 1) {
    c.announce_all();
    return "ok";
  }
  if (cmd == "fail" && (w.size() == 2 || w.size() == 3)) {
    auto reason = failure_reason(w[1]);
    if (!reason) return "error: expected unknown, buffer_constraints or stopped";
    auto count = w.size() == 3 ? number<std::uint32_t>(w[2]) : std::optional<std::uint32_t>(1);
    if (!count) return "error: expected a count";
    // Each queued reason is taken by one coming capture, so "fail stopped 3" makes the next three
    // captures fail.
    for (std::uint32_t i = 0; i < *count; ++i) c.fail_next.push_back(*reason);
    return "ok";
  }
  if (cmd == "hold" && w.size() == 2) {
    auto v = on_off(w[1]);
    if (!v) return "error: expected on or off";
    c.hold = *v;
    // Only turning hold off releases a frame already held; turning it on affects the frames that
    // follow.
    if (!c.hold) c.screen_changed();
    return "ok";
  }
  if (cmd == "damage" && w.size() == 1) {
    c.screen_changed();
    return "ok";
  }
  if (cmd == "refuse" && w.size() == 2) {
    auto v = on_off(w[1]);
    if (!v) return "error: expected on or off";
    c.refuse = *v;
    return "ok";
  }
  if (cmd == "stop" && w.size() == 1) {
    c.stop_all();
    return "ok";
  }
  if (cmd == "cursor" && w.size() >= 2) return run_cursor(c, w);
  if (cmd == "stats" && w.size() == 1) {
    // Entries whose expired() is true are dropped first, so the counts are of live sessions only.
    std::erase_if(c.sessions, [](const auto& s) { return s.expired(); });
    std::erase_if(c.cursor_sessions, [](const auto& s) { return s.expired(); });
    return fmt::format("ok ready={} failed={} sessions={} cursor_sessions={}", c.frames_ready, c.frames_failed,
                       c.sessions.size(), c.cursor_sessions.size());
  }
  // Reached when a known name has the wrong number of arguments, such as "damage now".
  return fmt::format("error: wrong arguments for `{}`", cmd);
}

}  // namespace

// Each name registered here maps to a control that rebuilds the word list with the name first, so
// run_capture_command sees the same shape for every command.
void add_capture_controls(Sim& sim) {
  for (const std::string_view name : {"picture", "transform", "size", "formats", "constraints", "fail", "hold",
                                      "damage", "refuse", "stop", "cursor", "stats"}) {
    // The lambda keeps `sim` by reference and `name` as a view of a string literal, which lives
    // for the whole program. capture_sim(sim) is looked up again on each call.
    sim.controls.emplace(std::string(name), [&sim, name](ControlArgs args) {
      std::vector<std::string_view> w{name};
      w.insert(w.end(), args.begin(), args.end());
      return run_capture_command(capture_sim(sim), w);
    });
  }
}

}  // namespace hypr::sim
