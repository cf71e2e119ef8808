#pragma once
// Emulation-prevention removal into a caller's buffer, for parses that read only the
// first bytes of a long unit.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrin::va {

// Unescapes `payload` into `out` (at least payload.size() bytes); returns the length.
std::size_t unescape_rbsp_into(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

}  // namespace ovrin::va
