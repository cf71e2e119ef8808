#pragma once
// Ends one connection attempt from outside, at whatever stage it is: the window fires it
// when it closes or restarts the tab. The attempt then reports Disconnected, its ssh
// child killed. Copies share one state; firing is idempotent and thread-safe.

#include <functional>
#include <memory>
#include <mutex>

namespace ovrin::net {

class AttemptCancel {
 public:
  AttemptCancel() : state_(std::make_shared<State>()) {}

  void fire() const {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    if (state_->hook) state_->hook();
  }
  [[nodiscard]] bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  // The attempt's side: `hook` runs once, on the firing thread, when fired (at once when
  // fired already). It must be quick and must not fire again.
  void set_hook(std::function<void()> hook) const {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) {
      hook();
      return;
    }
    state_->hook = std::move(hook);
  }
  // After this returns the hook is never run again.
  void clear_hook() const {
    std::lock_guard lock(state_->mutex);
    state_->hook = nullptr;
  }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::function<void()> hook;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::net
