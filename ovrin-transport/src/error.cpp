/*
 * Builds TransportError values through named factories and turns them back into message text. Each
 * factory constructs with one Kind and fills only the fields that kind uses: io_, detail_,
 * decode_, len_ or left_. text() switches on the kind, so a field is read only by the case of the
 * factory that set it. is_cancelled() recognises an Io error that carries operation_canceled.
 */
#include "ovrin-transport/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace ovrin::transport {

TransportError TransportError::io(std::error_code error) {
  TransportError e(Kind::Io);
  e.io_ = error;
  return e;
}

TransportError TransportError::encode(std::string detail) {
  TransportError e(Kind::Encode);
  e.detail_ = std::move(detail);
  return e;
}

TransportError TransportError::decode(proto::DecodeError error) {
  TransportError e(Kind::Decode);
  e.decode_ = std::move(error);
  return e;
}

TransportError TransportError::body_too_large(std::uint32_t len) {
  TransportError e(Kind::BodyTooLarge);
  e.len_ = len;
  return e;
}

TransportError TransportError::payload_too_large(std::uint32_t len) {
  TransportError e(Kind::PayloadTooLarge);
  e.len_ = len;
  return e;
}

// len_ holds the requested count and left_ the bytes remaining. For example, asked 10 with 4 left
// reads "read 10 payload bytes, but the frame has 4 left".
TransportError TransportError::payload_overrun(std::uint32_t asked, std::uint32_t left) {
  TransportError e(Kind::PayloadOverrun);
  e.len_ = asked;
  e.left_ = left;
  return e;
}

TransportError TransportError::closed() { return TransportError(Kind::Closed); }

TransportError TransportError::address(std::string detail) {
  TransportError e(Kind::Address);
  e.detail_ = std::move(detail);
  return e;
}

bool TransportError::is_cancelled() const {
  return kind_ == Kind::Io && io_ == std::errc::operation_canceled;
}

std::string TransportError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", io_.message());
    case Kind::Encode:
      return fmt::format("encode: {}", detail_);
    case Kind::Decode:
      // An empty decode_ is not dereferenced; it yields just the "decode: " prefix.
      return fmt::format("decode: {}", decode_ ? decode_->text() : std::string());
    case Kind::BodyTooLarge:
      return fmt::format("frame body of {} bytes exceeds the limit", len_);
    case Kind::PayloadTooLarge:
      return fmt::format("payload of {} bytes exceeds the limit", len_);
    case Kind::PayloadOverrun:
      return fmt::format("read {} payload bytes, but the frame has {} left", len_, left_);
    case Kind::Closed:
      return "connection closed";
    case Kind::Address:
      return detail_;
  }
  // Reached only when kind_ holds a value outside the listed kinds; the text is then empty.
  return {};
}

}  // namespace ovrin::transport
