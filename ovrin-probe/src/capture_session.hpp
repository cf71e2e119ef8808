#pragma once
// A capture thread started for one check, with the channel its events arrive on.

#include <optional>
#include <string>

#include <hypr-capture/capture.hpp>

#include "capture_checks.hpp"
#include "event_channel.hpp"

namespace ovrin::probe {

struct CaptureSession {
  // Declared before the handle, so the thread stops before its channel goes.
  EventReceiver<hypr::capture::CaptureEvent> events;
  hypr::capture::CaptureHandle handle;
  std::string output;  // the output captured
};

// Picks the output, starts the capture thread with a ring of three buffers and asks for
// one frame.
[[nodiscard]] ProbeResult<CaptureSession> start_capture_session(const CaptureSetup& setup,
                                                                const std::optional<std::string>& output,
                                                                bool cursor, bool cpu_mappable);

}  // namespace ovrin::probe
