#pragma once
// What every encoder of the system is built from and what it gives back per frame.

#include <ovrin-video/video_encoder.hpp>

namespace ovrin::sw {

using EncoderConfig = video::EncoderConfig;
using EncodedFrame = video::EncodedFrame;

}  // namespace ovrin::sw
