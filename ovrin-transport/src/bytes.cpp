/*
 * Makes a Bytes that owns its own shared copy of the given bytes, so it outlives the caller's
 * buffer.
 */
#include "ovrin-transport/bytes.hpp"

#include <cstring>

namespace ovrin::transport {

Bytes Bytes::copy_from(std::span<const std::uint8_t> bytes) {
  // An empty span allocates nothing.
  if (bytes.empty()) return {};
  std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  const auto* data = block.get();
  return Bytes(std::move(block), data, bytes.size());
}

}  // namespace ovrin::transport
