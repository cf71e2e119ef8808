#pragma once
// Decoded pictures on their way from a tab's network thread to the window: a bounded
// channel of two items whose both ends never wait. The window polls it and keeps only
// the newest picture; the network thread parks what does not fit (see the session).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "ovrin-net/frame_pool.hpp"

namespace ovrin::vk {
struct DisplayFrame;
}

namespace ovrin::net {

// Destroying a display frame gives its slot back to the GPU decoder and closes its
// descriptor.
struct DropDisplayFrame {
  void operator()(vk::DisplayFrame* frame) const noexcept;
};
// A GPU picture: a display image of the GPU decoder (ovrin-vk/decode_pipeline.hpp) that
// the window imports as a dmabuf texture.
using GpuFrame = std::unique_ptr<vk::DisplayFrame, DropDisplayFrame>;

// The stream a picture belongs to, from the session's current stream configuration.
struct FrameGeometry {
  std::uint32_t stream_width = 0;   // coded stream size
  std::uint32_t stream_height = 0;
  std::uint32_t view_width = 0;     // the view size the server serves
  std::uint32_t view_height = 0;
  std::uint32_t scale_milli = 0;    // the remote output's scale in thousandths
  bool operator==(const FrameGeometry&) const = default;
};

// One decoded picture: pixels in memory from the CPU tier, or a GPU display image.
struct DecodedFrame : std::variant<PooledFrame, GpuFrame> {
  using variant::variant;
  using Cpu = PooledFrame;
  using Gpu = GpuFrame;
};

struct FrameItem {
  DecodedFrame frame;
  FrameGeometry geometry;
  std::optional<std::uint64_t> frame_id = std::nullopt;  // the stream's frame id; none for a redrawn picture
};

namespace detail {
struct FramesState {
  static constexpr std::size_t CAPACITY = 2;
  std::mutex mutex;
  std::deque<FrameItem> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// The network thread's end.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<detail::FramesState> state) : state_(std::move(state)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() { close(); }

  enum class Sent : std::uint8_t { Accepted, Full, Closed };
  struct TrySend {
    Sent outcome;
    std::optional<FrameItem> refused;  // the item back when the channel was full
  };
  // Never waits. A full channel hands the item back; a closed one drops it.
  [[nodiscard]] TrySend try_send(FrameItem item);

 private:
  void close();
  std::shared_ptr<detail::FramesState> state_;
};

// The window's end.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<detail::FramesState> state) : state_(std::move(state)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver() { close(); }

  // The oldest waiting item, never waiting.
  [[nodiscard]] std::optional<FrameItem> try_recv();
  // True once the sender is gone and nothing waits any more.
  [[nodiscard]] bool disconnected() const;

 private:
  void close();
  std::shared_ptr<detail::FramesState> state_;
};

struct FramesChannel {
  FrameSender sender;
  FrameReceiver receiver;
};

[[nodiscard]] FramesChannel make_frames_channel();

}  // namespace ovrin::net
