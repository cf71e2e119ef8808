#pragma once
// The application-wide watch of the local keymap (XKB keymap text; empty while none is
// known). One publisher, on the window's keymap follower thread; one receiver per network
// thread, made on the window's thread and waiting on the network thread's runtime. A
// receiver sees only the newest text, with the version it has seen.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <ovrin-transport/unbounded.hpp>

namespace ovrin::net {

namespace detail {
struct KeymapWatchState;
}  // namespace detail

class KeymapReceiver;

class KeymapPublisher {
 public:
  KeymapPublisher();
  KeymapPublisher(KeymapPublisher&&) noexcept = default;
  KeymapPublisher& operator=(KeymapPublisher&& other) noexcept;
  KeymapPublisher(const KeymapPublisher&) = delete;
  KeymapPublisher& operator=(const KeymapPublisher&) = delete;
  // Receivers then see the publisher gone.
  ~KeymapPublisher();

  // Replaces the text and wakes every receiver; callable from any thread.
  void publish(std::string keymap) const;
  // A receiver that has seen the current text.
  [[nodiscard]] KeymapReceiver subscribe() const;
  // How many receivers are waiting in `changed` right now: lets a caller that publishes
  // late know its text meets a waiting receiver rather than one yet to look.
  [[nodiscard]] std::size_t receivers_waiting() const;

 private:
  void close();
  std::shared_ptr<detail::KeymapWatchState> state_;
};

class KeymapReceiver {
 public:
  explicit KeymapReceiver(std::shared_ptr<detail::KeymapWatchState> state);
  KeymapReceiver(KeymapReceiver&&) noexcept = default;
  KeymapReceiver& operator=(KeymapReceiver&&) noexcept = default;
  KeymapReceiver(const KeymapReceiver&) = delete;
  KeymapReceiver& operator=(const KeymapReceiver&) = delete;
  ~KeymapReceiver();

  // Another receiver of the same watch, which has seen the current text.
  [[nodiscard]] KeymapReceiver subscribe() const { return KeymapReceiver(state_); }

  // The current text, now marked as seen.
  [[nodiscard]] std::string read_and_mark_seen();
  // The current text, without marking it.
  [[nodiscard]] std::string peek() const;
  // Whether a text newer than the one last seen is there, without waiting.
  [[nodiscard]] bool has_changed() const;
  // Whether the publisher is gone.
  [[nodiscard]] bool publisher_gone() const;
  // True once a text newer than the one last seen is there; false when the publisher
  // is gone without one. Waits on the caller's executor; cancel-safe (marks nothing).
  [[nodiscard]] asio::awaitable<bool> changed();
  // Wakes `wake` on every change from now on (and at once when one is waiting), for a
  // task that waits on several sources; `changed` must not be waiting meanwhile.
  void attach(std::shared_ptr<transport::ThreadWake> wake);

 private:
  std::shared_ptr<detail::KeymapWatchState> state_;
  // Holds the receiver's wake once attached.
  std::shared_ptr<std::shared_ptr<transport::ThreadWake>> wake_;
  std::uint64_t seen_ = 0;
};

}  // namespace ovrin::net
