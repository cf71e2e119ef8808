#pragma once
// The blocking set-up steps of a session: the compositor instance and the served output.

#include <optional>

#include <hypr-ipc/instance.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/messages.hpp"
#include "session/session_options.hpp"

namespace ovrin::server {

[[nodiscard]] tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options);

// The mirrored monitor ("auto": the focused one, else the leftmost enabled one).
[[nodiscard]] tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                                      const std::string& choice);

}  // namespace ovrin::server
