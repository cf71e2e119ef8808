/*
 * Gives ChunkError its message text and keeps a sender's in-flight window: record_sent appends
 * each chunk's end offset, and record_ack drops the ends an acknowledgement covers.
 */
#include "ovrin-clipboard/window.hpp"

#include <string>

namespace ovrin::clipboard {

std::string ChunkError::text() const {
  switch (kind_) {
    case Kind::BadOffset:
      return "chunk at offset " + std::to_string(value_) + ", expected " + std::to_string(expected_);
    case Kind::ChunkTooLarge:
      return "chunk of " + std::to_string(value_) + " bytes exceeds " + std::to_string(MAX_CHUNK_LEN);
    case Kind::TransferTooLarge:
      return "transfer exceeds the " + std::to_string(value_) + " byte limit";
    case Kind::AfterFinal:
      return "chunk after the final one";
    case Kind::AckBeyondSent:
      return "ack for " + std::to_string(value_) + " bytes that were not sent";
    case Kind::TooManyInFlight:
      return "more than " + std::to_string(MAX_CHUNKS_IN_FLIGHT) + " chunks in flight";
  }
  return {};
}

void record_sent(InFlightWindow& window, std::uint64_t len) {
  window.sent += len;
  window.ends.push_back(window.sent);
}

// Chunks of 100, 100 and 50 bytes leave ends 100, 200 and 250; an ack of 150 drops 100, and one of
// 200 then drops 200. An ack past `sent` changes nothing.
tl::expected<void, ChunkError> record_ack(InFlightWindow& window, std::uint64_t received) {
  if (received > window.sent) return tl::unexpected(ChunkError::ack_beyond_sent(received));
  while (!window.ends.empty() && window.ends.front() <= received) window.ends.pop_front();
  return {};
}

}  // namespace ovrin::clipboard
