#pragma once
// Limits of one transfer, the refusals of a chunk or an acknowledgement, and the
// sender's account of the chunks it has in flight.

#include <cstdint>
#include <deque>
#include <string>

#include <tl/expected.hpp>

namespace ovrin::clipboard {

// Largest chunk of a transfer, and the size of every chunk a sender cuts but the last.
inline constexpr std::uint32_t MAX_CHUNK_LEN = 262144;
// Chunks a sender may have sent and not yet seen acknowledged.
inline constexpr std::size_t MAX_CHUNKS_IN_FLIGHT = 4;

class ChunkError {
 public:
  enum class Kind : std::uint8_t { BadOffset, ChunkTooLarge, TransferTooLarge, AfterFinal, AckBeyondSent, TooManyInFlight };

  [[nodiscard]] static ChunkError bad_offset(std::uint64_t offset, std::uint64_t expected) {
    return ChunkError(Kind::BadOffset, offset, expected);
  }
  [[nodiscard]] static ChunkError chunk_too_large(std::uint32_t data_len) {
    return ChunkError(Kind::ChunkTooLarge, data_len);
  }
  [[nodiscard]] static ChunkError transfer_too_large(std::uint64_t limit) {
    return ChunkError(Kind::TransferTooLarge, limit);
  }
  [[nodiscard]] static ChunkError after_final() { return ChunkError(Kind::AfterFinal); }
  [[nodiscard]] static ChunkError ack_beyond_sent(std::uint64_t received) {
    return ChunkError(Kind::AckBeyondSent, received);
  }
  [[nodiscard]] static ChunkError too_many_in_flight() { return ChunkError(Kind::TooManyInFlight); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The offset, data_len, limit or acknowledged count the variant carries.
  [[nodiscard]] std::uint64_t value() const { return value_; }
  // `expected` of `BadOffset`.
  [[nodiscard]] std::uint64_t expected() const { return expected_; }
  [[nodiscard]] std::string text() const;

  bool operator==(const ChunkError&) const = default;

 private:
  explicit ChunkError(Kind kind, std::uint64_t value = 0, std::uint64_t expected = 0)
      : kind_(kind), value_(value), expected_(expected) {}

  Kind kind_;
  std::uint64_t value_;
  std::uint64_t expected_;
};

// The sender's account of one served transfer.
struct InFlightWindow {
  std::deque<std::uint64_t> ends;  // cumulative end offset of each unacknowledged chunk, oldest first
  std::uint64_t sent = 0;

  [[nodiscard]] std::size_t in_flight() const { return ends.size(); }
};

void record_sent(InFlightWindow& window, std::uint64_t len);
// Acknowledges every chunk that `received` covers; more than was sent is refused and
// leaves the window as it was.
[[nodiscard]] tl::expected<void, ChunkError> record_ack(InFlightWindow& window, std::uint64_t received);

}  // namespace ovrin::clipboard
