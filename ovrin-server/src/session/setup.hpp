#pragma once
// The blocking set-up steps of a session: the compositor instance, the served output,
// the video tier, the encode pipeline and the capture and input threads.

#include <optional>

#include <hypr-capture/capture.hpp>
#include <hypr-input/input_thread.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-transport/unbounded.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "messages.hpp"
#include "rate.hpp"
#include "session_options.hpp"
#include "session_state.hpp"
#include "stream_size.hpp"

namespace ovrin::server {

[[nodiscard]] tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options);

// The mirrored monitor ("auto": the focused one, else the leftmost enabled one), or the
// private headless output when the choice is absent.
[[nodiscard]] tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                                      const std::optional<std::string>& choice);

enum class TierChoice { Cpu };
// Picks the tier and logs why. Only the CPU tier is part of this build: every request for
// the GPU falls back with its reason.
[[nodiscard]] TierChoice choose_video_tier(const SessionOptions& options);

struct EncodePipeline {
  sw::CpuEncoder encoder;
  RateController controller;
  Size stream;
  Size encoder_limit;
  sw::EncoderConfig config;
  Chroma chroma = Chroma::Single420;
};

[[nodiscard]] tl::expected<EncodePipeline, Failure> create_encode_pipeline(const SessionOptions& options,
                                                                           const proto::ClientCaps& caps,
                                                                           const ServedOutput& output,
                                                                           std::uint32_t frame_rate);

[[nodiscard]] tl::expected<hypr::capture::CaptureHandle, Failure> start_session_capture(
    const SessionOptions& options, const ServedOutput& output, transport::UnboundedSender<CaptureItem> items);

[[nodiscard]] tl::expected<hypr::input::InputHandle, Failure> start_session_input(const SessionOptions& options,
                                                                                  const ServedOutput& output,
                                                                                  const std::string& keymap);

[[nodiscard]] proto::ChromaMode wire_chroma(Chroma chroma);

}  // namespace ovrin::server
