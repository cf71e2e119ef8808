#pragma once
// The command channel of a compositor thread: any number of senders on any thread, one
// receiver on the worker, whose event loop waits on `fd()`. A send wakes the loop at once;
// the last sender going away wakes it too, and the loop then stops.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hypr::wl {

namespace detail {
template <class T>
struct ChannelCore {
  ChannelCore() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;
  ~ChannelCore() {
    if (fd >= 0) close(fd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(fd, &one, sizeof one);
  }
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  int fd;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      let_go();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { let_go(); }

  // False when the receiver is gone (the worker has ended).
  bool send(T value) const {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->wake();
    return true;
  }

 private:
  void let_go() noexcept {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->wake();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
  }

  [[nodiscard]] int fd() const { return core_->fd; }

  // Everything sent so far, in order; clears the wake-up.
  [[nodiscard]] std::vector<T> drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = read(core_->fd, &count, sizeof count);
    std::lock_guard lock(core_->mutex);
    std::vector<T> out(std::make_move_iterator(core_->queue.begin()), std::make_move_iterator(core_->queue.end()));
    core_->queue.clear();
    return out;
  }

  [[nodiscard]] bool senders_gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace hypr::wl
