#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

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
  return {};
}

}  // namespace ovrin::clipboard
