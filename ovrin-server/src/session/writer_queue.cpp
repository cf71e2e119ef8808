#include "session/writer_queue.hpp"

#include <algorithm>

namespace ovrin::server {
namespace {

template <class T>
bool is(const QueuedServerMsg& entry) {
  return std::holds_alternative<T>(entry.message);
}

using proto::ServerMsg;

}  // namespace

void WriterQueue::push(QueuedServerMsg entry) {
  if (is<ServerMsg::StreamConfig>(entry)) {
    // A StreamConfig followed by a queued VideoFrame stays: that frame was encoded under it.
    const auto last_frame = std::find_if(entries_.rbegin(), entries_.rend(), is<ServerMsg::VideoFrame>);
    const auto first_removable = last_frame.base();
    entries_.erase(std::remove_if(first_removable, entries_.end(), is<ServerMsg::StreamConfig>), entries_.end());
  } else if (is<ServerMsg::CursorShape>(entry)) {
    // Dropping queued positions outright could leave the client with a stale position or a
    // cursor shown after it left; the newest one is queued again after the new shape.
    std::optional<QueuedServerMsg> newest_position;
    for (auto& queued : entries_) {
      if (is<ServerMsg::CursorPos>(queued)) newest_position = std::move(queued);
    }
    std::erase_if(entries_, [](const QueuedServerMsg& queued) {
      return is<ServerMsg::CursorShape>(queued) || is<ServerMsg::CursorPos>(queued);
    });
    entries_.push_back(std::move(entry));
    if (newest_position) entries_.push_back(std::move(*newest_position));
    return;
  } else if (is<ServerMsg::CursorPos>(entry)) {
    std::erase_if(entries_, is<ServerMsg::CursorPos>);
  } else if (is<ServerMsg::Pong>(entry)) {
    std::erase_if(entries_, is<ServerMsg::Pong>);
  }
  entries_.push_back(std::move(entry));
}

std::optional<QueuedServerMsg> WriterQueue::pop_front() {
  if (entries_.empty()) return std::nullopt;
  auto entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

bool WriterQueue::holds_video_frame() const {
  return std::any_of(entries_.begin(), entries_.end(), is<ServerMsg::VideoFrame>);
}

bool may_queue_frame(const WriterQueue& queue, const DeliveryTracker& tracker, bool slow_start) {
  if (queue.holds_video_frame()) return false;
  if (tracker.bytes_in_flight() == 0) return true;
  return tracker.frame_fits(slow_start);
}

}  // namespace ovrin::server
