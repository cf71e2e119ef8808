#pragma once

#include <cstdint>

namespace hypr::wl {

// Milliseconds since the first call in this process (any thread), wrapping at 2^32.
[[nodiscard]] std::uint32_t input_timestamp_ms();

}  // namespace hypr::wl
