#pragma once
// How compositor threads report to a check: a callback that forwards each event into an
// unbounded channel (the compositor threads' own), on which the check's thread waits with
// time-outs. Events sent after the check has dropped its receiver are discarded; the
// callback never blocks or fails.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <optional>
#include <utility>

#include <hypr-wl/channel.hpp>

namespace ovrin::probe {

// The sending end, as the callback a compositor thread calls.
template <class T>
struct ForwardEvent {
  hypr::wl::Sender<T> sender;
  void operator()(T event) const { (void)sender.send(std::move(event)); }
};

enum class RecvStatus { Event, Timeout, Closed };

template <class T>
class EventReceiver {
 public:
  explicit EventReceiver(hypr::wl::Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  // The next event within `timeout`; Closed once every sender is gone and nothing is left.
  [[nodiscard]] std::pair<RecvStatus, std::optional<T>> recv_timeout(std::chrono::steady_clock::duration timeout) {
    if (ready_.empty()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      pollfd wake{receiver_.fd(), POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX)));
      for (auto& event : receiver_.drain()) ready_.push_back(std::move(event));
    }
    if (ready_.empty()) return {receiver_.senders_gone() ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
    T event = std::move(ready_.front());
    ready_.pop_front();
    return {RecvStatus::Event, std::move(event)};
  }

 private:
  hypr::wl::Receiver<T> receiver_;
  std::deque<T> ready_;  // drained and not yet handed out
};

template <class T>
[[nodiscard]] std::pair<ForwardEvent<T>, EventReceiver<T>> event_channel() {
  auto [sender, receiver] = hypr::wl::make_channel<T>();
  return {ForwardEvent<T>{std::move(sender)}, EventReceiver<T>(std::move(receiver))};
}

}  // namespace ovrin::probe
