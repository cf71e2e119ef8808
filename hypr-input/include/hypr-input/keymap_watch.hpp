#pragma once
// The keymap watch "hypr-keymap": follows the keymap the compositor serves its clients (that
// of the keyboard used last) and hands every new XKB text to a callback, on the watch
// thread. It has no owner handle: it runs until the compositor connection fails, and its
// failures are logged (target hypr_input::keymap_watch), not returned.

#include <functional>
#include <string>
#include <thread>

#include "hypr-input/error.hpp"
#include "hypr-wl/target.hpp"

namespace hypr::input {

// Called with each keymap text that differs from the one delivered before (trailing NULs
// removed).
using KeymapCallback = std::function<void(std::string)>;

// Starts the thread and returns its join handle at once; `Io` when it cannot be started.
[[nodiscard]] Result<std::thread> spawn_keymap_watch(hypr::wl::WlTarget target, KeymapCallback callback);

}  // namespace hypr::input
