#pragma once
// A shared, immutable slice of bytes. The frame reader hands out bodies and payloads as
// slices of its receive buffer; the slice keeps its block alive, so no byte is copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ovrin::transport {

class Bytes {
 public:
  Bytes() = default;
  // `data` must point into memory that `owner` keeps alive and never changes again.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A slice of its own holding a copy of `bytes`.
  [[nodiscard]] static Bytes copy_from(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: a view
  [[nodiscard]] const std::uint8_t* begin() const { return data_; }
  [[nodiscard]] const std::uint8_t* end() const { return data_ + size_; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // `len` bytes from `offset`, sharing this slice's block. Both must lie within the slice.
  [[nodiscard]] Bytes slice(std::size_t offset, std::size_t len) const {
    return Bytes(owner_, data_ + offset, len);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ovrin::transport
