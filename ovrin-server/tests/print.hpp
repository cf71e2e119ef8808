#pragma once
// Readable gtest output for the size type.

#include <ostream>

#include <ovrin-video/video_encoder.hpp>

namespace ovrin::video {
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace ovrin::video
