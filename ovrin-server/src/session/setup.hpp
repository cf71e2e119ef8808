#pragma once
// The blocking set-up steps of a session: the compositor instance, the served output,
// and the capture and input threads.

#include <optional>

#include <hypr-capture/capture.hpp>
#include <hypr-input/input_thread.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/unbounded.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/messages.hpp"
#include "session/session_options.hpp"
#include "session/session_state.hpp"

namespace ovrin::server {

[[nodiscard]] tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options);

// The mirrored monitor ("auto": the focused one, else the leftmost enabled one).
[[nodiscard]] tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                                      const std::string& choice);

[[nodiscard]] tl::expected<hypr::capture::CaptureHandle, Failure> start_session_capture(
    const SessionOptions& options, const ServedOutput& output, transport::UnboundedSender<CaptureItem> items);

[[nodiscard]] tl::expected<hypr::input::InputHandle, Failure> start_session_input(const SessionOptions& options,
                                                                                  const ServedOutput& output,
                                                                                  const std::string& keymap);

}  // namespace ovrin::server
