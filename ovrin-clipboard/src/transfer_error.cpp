/*
 * Gives TransferError its out-of-line copy, move and destructor members and its message text,
 * which for chunk and io failures passes on the text of the error carried.
 */
#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

TransferError::TransferError(const TransferError& other) = default;
TransferError::TransferError(TransferError&& other) noexcept = default;
TransferError& TransferError::operator=(const TransferError& other) = default;
TransferError& TransferError::operator=(TransferError&& other) noexcept = default;
TransferError::~TransferError() = default;

// A broken-pipe IoError for a receiver of chunks that went away.
IoError chunk_receiver_gone() { return IoError{std::make_error_code(std::errc::broken_pipe), "chunk receiver gone"}; }

std::string TransferError::text() const {
  switch (kind_) {
    case Kind::PeerAborted:
      return "the peer aborted the transfer";
    case Kind::PeerGone:
      return "the peer went away";
    case Kind::Stalled:
      return "no progress for " + std::to_string(STALL_TIMEOUT_SECS) + " s";
    case Kind::Chunk:
      return chunk_error().text();
    case Kind::Io:
      return "io: " + io_error().text();
  }
  // Reached only for a kind outside the listed ones, and yields an empty text.
  return {};
}

}  // namespace ovrin::clipboard
