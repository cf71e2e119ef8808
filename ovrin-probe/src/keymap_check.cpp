#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <hypr-input/keymap.hpp>
#include <hypr-input/keymap_watch.hpp>

#include "compositor_checks.hpp"
#include "deadline.hpp"
#include "event_channel.hpp"
#include "quoted.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

constexpr std::uint32_t kCapsLock = 58;

}  // namespace

ProbeResult<void> check_keymap(const hypr::wl::WlTarget& target, std::uint64_t secs,
                               const std::optional<std::string>& caps) {
  using Clock = std::chrono::steady_clock;
  auto [forward, keymaps] = event_channel<std::string>();
  // The watch has no stop command: it runs until the process ends, and what it sends after
  // this check is discarded.
  auto watch = hypr::input::spawn_keymap_watch(target, forward);
  if (!watch) return fail(watch.error());
  watch->detach();

  const auto deadline = deadline_after(secs);
  std::vector<std::string> names;
  while (Clock::now() < deadline) {
    // Waits are cut into hours so that "no deadline" stays representable.
    auto [status, keymap] = keymaps.recv_timeout(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::hours(1)));
    if (status == RecvStatus::Closed) break;
    if (!keymap) continue;
    auto name = hypr::input::keysym_name(*keymap, kCapsLock);
    if (!name) return fail(name.error());
    fmt::print(stdout, "  keymap of {} bytes: Caps Lock is {}\n", keymap->size(), *name);
    names.push_back(std::move(*name));
  }
  if (caps) {
    const bool seen = std::find(names.begin(), names.end(), *caps) != names.end();
    report_result(seen, fmt::format("Caps Lock seen as {}, want {}", quoted_list(names), *caps));
  }
  return {};
}

}  // namespace ovrin::probe
