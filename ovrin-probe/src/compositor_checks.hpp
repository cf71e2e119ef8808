#pragma once
// Checks of the compositor services the server relies on besides capture: the permission
// setting that can block capture, virtual input, the data-control clipboard and the
// keymap the compositor serves. All but `permissions` act on the desktop or wait for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <hypr-wl/target.hpp>

#include "error.hpp"

namespace ovrin::probe {

// FAIL when "ecosystem:enforce_permissions" is on; succeeds either way.
[[nodiscard]] ProbeResult<void> check_permissions(const hypr::wl::WlTarget& target);

// Moves the pointer to the middle of the output, optionally clicks, and types `text`
// (only the characters of the smoke-test table).
[[nodiscard]] ProbeResult<void> check_input(const hypr::wl::WlTarget& target, const std::optional<std::string>& output,
                                            const std::string& text, bool click);

// Bytes the watch mode reads of one selection at most.
inline constexpr std::size_t kMaxSelectionBytes = 33554432;

// The selection's bytes from `fd` up to its end. An owner that never closes its end, or
// sends more than kMaxSelectionBytes, ends the read with an error saying which.
[[nodiscard]] ProbeResult<std::string> read_selection_text(int fd, std::chrono::steady_clock::time_point deadline);

// With `set`: offers the text for `secs` seconds and serves every paste. Without: watches
// the selection for `secs` seconds and prints the text of each new one.
[[nodiscard]] ProbeResult<void> check_clipboard(const hypr::wl::WlTarget& target, const std::optional<std::string>& set,
                                                std::uint64_t secs);

// Prints the Caps Lock keysym of each keymap the compositor sends within `secs` seconds;
// with `caps`, PASS when one of them maps Caps Lock to exactly that keysym.
[[nodiscard]] ProbeResult<void> check_keymap(const hypr::wl::WlTarget& target, std::uint64_t secs,
                                             const std::optional<std::string>& caps);

}  // namespace ovrin::probe
