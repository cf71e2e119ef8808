#pragma once
// The one error type of the framed transport, the ssh launch and the TCP address check.

#include <cstdint>
#include <string>
#include <system_error>

#include <optional>

#include <ovrin-proto/decode_error.hpp>
#include <tl/expected.hpp>

namespace ovrin::transport {

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Encode,
    Decode,
    BodyTooLarge,
    PayloadTooLarge,
    PayloadOverrun,
    Closed,
    Address,  // a TCP address text that cannot be used
  };

  [[nodiscard]] static TransportError io(std::error_code error);
  [[nodiscard]] static TransportError encode(std::string detail);
  [[nodiscard]] static TransportError decode(proto::DecodeError error);
  [[nodiscard]] static TransportError body_too_large(std::uint32_t len);
  [[nodiscard]] static TransportError payload_too_large(std::uint32_t len);
  [[nodiscard]] static TransportError payload_overrun(std::uint32_t asked, std::uint32_t left);
  [[nodiscard]] static TransportError closed();
  [[nodiscard]] static TransportError address(std::string detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The operating-system error of `Io`.
  [[nodiscard]] std::error_code io_error() const { return io_; }
  // The length carried by `BodyTooLarge` and `PayloadTooLarge`, `asked` of `PayloadOverrun`.
  [[nodiscard]] std::uint32_t len() const { return len_; }
  [[nodiscard]] std::uint32_t asked() const { return len_; }
  // `left` of `PayloadOverrun`.
  [[nodiscard]] std::uint32_t left() const { return left_; }
  // The encoder's text for `Encode`, what is wrong with the text for `Address`.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The decoder's error for `Decode`.
  [[nodiscard]] const std::optional<proto::DecodeError>& decode_error() const { return decode_; }

  // True for the error a receive reports when its caller cancelled it.
  [[nodiscard]] bool is_cancelled() const;

  [[nodiscard]] std::string text() const;

 private:
  explicit TransportError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::error_code io_;
  std::string detail_;
  std::optional<proto::DecodeError> decode_;
  std::uint32_t len_ = 0;
  std::uint32_t left_ = 0;
};

template <class T>
using Result = tl::expected<T, TransportError>;

// Caps a length at the largest unsigned 32-bit value, as the limit errors carry it.
[[nodiscard]] constexpr std::uint32_t cap_u32(std::uint64_t n) {
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

}  // namespace ovrin::transport
