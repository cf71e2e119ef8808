#pragma once
// Wakes the notifier thread out of its wait on the bus: rung by every command sent and
// by the last sender's drop. An eventfd, so that it can be polled beside the bus.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include <ovrin-fd/unique_fd.hpp>

namespace ovrin::server::notify {

class Doorbell {
 public:
  // Nothing when no eventfd can be made.
  [[nodiscard]] static std::shared_ptr<Doorbell> create() {
    fd::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return nullptr;
    return std::make_shared<Doorbell>(std::move(fd));
  }
  explicit Doorbell(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  void ring() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);  // a full counter is rung already
  }
  void clear() const {
    std::uint64_t count = 0;
    (void)!::read(fd_.get(), &count, sizeof count);
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  fd::UniqueFd fd_;
};

}  // namespace ovrin::server::notify
