/*
 * Turns a CpuCodecError into text: its detail behind a label chosen by its kind, or the bare
 * detail for a kind outside the switch.
 */
#include "ovrin-sw/cpu_codec_error.hpp"

#include <fmt/format.h>

namespace ovrin::sw {

std::string CpuCodecError::text() const {
  switch (kind) {
    case Kind::Codec: return fmt::format("openh264: {}", detail);
    case Kind::Unsupported: return fmt::format("unsupported: {}", detail);
    case Kind::StreamSize: return fmt::format("stream size: {}", detail);
  }
  return detail;
}

}  // namespace ovrin::sw
