#pragma once
// The CPU tier behind the VideoEncoder interface: OpenH264, one instance for Single420,
// a main and an aux instance for Dual420.

#include <memory>

#include <ovrin-video/video_encoder.hpp>

namespace ovrin::server {

[[nodiscard]] video::EncoderResult<std::unique_ptr<video::VideoEncoder>> open_cpu_encoder(
    const video::EncoderConfig& config, video::Chroma chroma);

}  // namespace ovrin::server
