#pragma once
// Why a clipboard transfer failed.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <tl/expected.hpp>

#include "ovrin-clipboard/window.hpp"

namespace ovrin::clipboard {

// Seconds a transfer waits for a chunk, the sink, the source or room in the window.
inline constexpr std::uint32_t STALL_TIMEOUT_SECS = 30;

// An I/O failure: its kind as an error code (std::errc::broken_pipe when the local
// consumer went away) and, when it has one, a text of its own instead of the code's.
struct IoError {
  std::error_code code;
  std::string detail;

  [[nodiscard]] std::string text() const { return detail.empty() ? code.message() : detail; }
  [[nodiscard]] bool is_broken_pipe() const { return code == std::errc::broken_pipe; }
  bool operator==(const IoError&) const = default;
};

// The consumer of received chunks dropped its end.
[[nodiscard]] IoError chunk_receiver_gone();

class TransferError {
 public:
  enum class Kind : std::uint8_t { PeerAborted, PeerGone, Stalled, Chunk, Io };

  [[nodiscard]] static TransferError peer_aborted() { return TransferError(Kind::PeerAborted); }
  [[nodiscard]] static TransferError peer_gone() { return TransferError(Kind::PeerGone); }
  [[nodiscard]] static TransferError stalled() { return TransferError(Kind::Stalled); }
  [[nodiscard]] static TransferError chunk(ChunkError error) { return TransferError(std::move(error)); }
  [[nodiscard]] static TransferError io(IoError error) { return TransferError(std::move(error)); }

  // Copied, moved and destroyed out of line: GCC 12 at -O3, inlining the nested variant's
  // copy into a caller's braces (a report in a command), takes it for a read of
  // uninitialised memory.
  TransferError(const TransferError& other);
  TransferError(TransferError&& other) noexcept;
  TransferError& operator=(const TransferError& other);
  TransferError& operator=(TransferError&& other) noexcept;
  ~TransferError();

  [[nodiscard]] Kind kind() const { return kind_; }
  // The refusal of `Chunk`, the failure of `Io`; only valid for that kind.
  [[nodiscard]] const ChunkError& chunk_error() const { return std::get<ChunkError>(detail_); }
  [[nodiscard]] const IoError& io_error() const { return std::get<IoError>(detail_); }

  [[nodiscard]] std::string text() const;
  bool operator==(const TransferError&) const = default;

 private:
  explicit TransferError(Kind kind) : kind_(kind) {}
  explicit TransferError(ChunkError error) : kind_(Kind::Chunk), detail_(std::move(error)) {}
  explicit TransferError(IoError error) : kind_(Kind::Io), detail_(std::move(error)) {}

  Kind kind_;
  std::variant<std::monostate, ChunkError, IoError> detail_;
};

template <class T>
using TransferResult = tl::expected<T, TransferError>;

}  // namespace ovrin::clipboard
