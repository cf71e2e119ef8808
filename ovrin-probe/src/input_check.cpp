/*
 * Smoke-tests input on one output: the output is resolved and looked up for its logical size, and
 * an input thread is started. The pointer then goes to the output's centre, optionally clicks, and
 * each character of the text is typed as a key press and release. A character outside
 * SMOKE_KEYCODES fails the check, and a final release_all_input comes before the single PASS line.
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <hypr-capture/capture.hpp>
#include <hypr-input/input_thread.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "compositor_checks.hpp"
#include "event_channel.hpp"
#include "pictures.hpp"
#include "quoted.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;

// The characters the smoke test can type, with their evdev key codes. No modifier is ever
// pressed, so nothing that needs shift is here.
constexpr std::array<std::pair<char32_t, std::uint32_t>, 6> SMOKE_KEYCODES = {{
    {U'e', 18},
    {U'h', 35},
    {U'l', 38},
    {U'o', 24},
    {U' ', 57},
    {U'\n', 28},
}};

std::optional<std::uint32_t> smoke_keycode(char32_t c) {
  // Linear search over the six entries; a character absent from the table gives no code.
  for (const auto& [character, code] : SMOKE_KEYCODES) {
    if (character == c) return code;
  }
  return std::nullopt;
}

ProbeResult<void> sent(const hypr::input::Result<void>& result) {
  // Turns an input-thread send failure into a probe failure, so each step below can return it at
  // once.
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

ProbeResult<void> check_input(const hypr::wl::WlTarget& target, const std::optional<std::string>& output,
                              const std::string& text, bool click) {
  auto name = pick_output(target, output);
  if (!name) return tl::unexpected(std::move(name.error()));
  auto outputs = hypr::capture::list_outputs(target);
  if (!outputs) return fail(outputs.error());
  const hypr::wl::WlOutputInfo* chosen = nullptr;
  // The loop keeps scanning, so with duplicate names the last match is used; a requested name the
  // compositor does not list fails below.
  for (const auto& candidate : *outputs) {
    if (candidate.name == *name) chosen = &candidate;
  }
  if (chosen == nullptr) return fail(fmt::format("no output {}", *name));

  auto [forward, events] = event_channel<std::optional<std::string>>();
  auto input = hypr::input::spawn_input({*name, target, std::nullopt}, forward);
  if (!input) return fail(input.error());

  // An input error reported within the first 100 ms fails the check; a timeout, a closed channel
  // or an empty report lets it go on.
  if (auto [status, report] = events.recv_timeout(100ms); status == RecvStatus::Event && report && *report) {
    return fail(fmt::format("input error: {}", **report));
  }

  const auto [width, height] = chosen->logical_size();
  // The centre of the logical size, e.g. 1920x1080 gives 960,540, the point the report line names.
  if (auto r = sent(input->send_motion(width * 0.5, height * 0.5)); !r) return r;
  std::this_thread::sleep_for(50ms);
  if (click) {
    if (auto r = sent(input->send_button(272, true)); !r) return r;
    std::this_thread::sleep_for(30ms);
    if (auto r = sent(input->send_button(272, false)); !r) return r;
    std::this_thread::sleep_for(100ms);
  }
  // Each key is held 25 ms and followed by 25 ms before the next; typing "hello\n" makes twelve
  // sends.
  for (char32_t c : utf8::decode(text)) {
    auto code = smoke_keycode(c);
    if (!code) return fail(fmt::format("no keycode for {} in the smoke test", quoted_char(c)));
    if (auto r = sent(input->send_key(*code, true)); !r) return r;
    std::this_thread::sleep_for(25ms);
    if (auto r = sent(input->send_key(*code, false)); !r) return r;
    std::this_thread::sleep_for(25ms);
  }
  if (auto r = sent(input->release_all_input()); !r) return r;
  std::this_thread::sleep_for(50ms);
  report_result(true, fmt::format("moved pointer to {},{} on {} and typed {}", width / 2, height / 2, *name,
                                  quoted_text(text)));
  return {};
}

}  // namespace ovrin::probe
