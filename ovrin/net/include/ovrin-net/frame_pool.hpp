#pragma once
// CPU pictures whose pixel buffers go back to a small per-session pool when the window
// releases them, so a steady stream reuses a few large buffers instead of allocating one
// per picture. The pool is shared by the network thread (takes buffers) and the window's
// thread (gives them back); its lock is held only for list operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ovrin::net {

class FramePool {
 public:
  // At most this many spare buffers are kept.
  static constexpr std::size_t MAX_SPARES = 3;

  [[nodiscard]] static std::shared_ptr<FramePool> create() { return std::make_shared<FramePool>(); }

  // A buffer of exactly `size` bytes: the first spare whose capacity suffices (contents
  // unspecified), else a new one.
  [[nodiscard]] std::vector<std::uint8_t> take(std::size_t size);
  // Keeps `buffer` as a spare while fewer than MAX_SPARES are kept; a full pool trades
  // its smallest spare for a larger buffer and frees anything else.
  void give_back(std::vector<std::uint8_t> buffer);

  // The spares' capacities in list order.
  [[nodiscard]] std::vector<std::size_t> spare_capacities() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

// A tightly packed BGRA picture (4 bytes a pixel, `width` * 4 bytes a row, the fourth
// byte 0xFF) whose buffer returns to its pool when the picture is destroyed.
class PooledFrame {
 public:
  PooledFrame(std::vector<std::uint8_t> data, std::shared_ptr<FramePool> pool, std::uint32_t width,
              std::uint32_t height)
      : data_(std::move(data)), pool_(std::move(pool)), width_(width), height_(height) {}
  PooledFrame(PooledFrame&&) noexcept = default;
  PooledFrame& operator=(PooledFrame&& other) noexcept;
  PooledFrame(const PooledFrame&) = delete;
  PooledFrame& operator=(const PooledFrame&) = delete;
  ~PooledFrame() { return_to_pool(); }

  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return data_; }
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

 private:
  void return_to_pool();

  std::vector<std::uint8_t> data_;
  std::shared_ptr<FramePool> pool_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace ovrin::net
