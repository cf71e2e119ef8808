#pragma once
// Starting the capture thread and the owner's handle on it.
//
// The owner asks for frames one at a time (`request_frame`); each request yields at most
// one `CaptureEvent::Frame`, whose lease keeps its ring slot busy until it is destroyed.
// Events arrive through the callback, on the capture thread, one at a time.

#include <vector>

#include <hypr-wl/wl.hpp>

#include "hypr-capture/command.hpp"
#include "hypr-capture/config.hpp"
#include "hypr-capture/error.hpp"
#include "hypr-capture/event.hpp"

namespace hypr::capture {

class CaptureHandle {
 public:
  explicit CaptureHandle(wl::WorkerHandle<thread::Cmd> worker);
  // Stops the thread and joins it, waiting at most wl::kStopLimit (so does moving onto a
  // handle that has one).
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle() = default;

  // Stops the thread and waits for it until `deadline`; after that it is left to end with
  // the process (a warning names it). True when it was joined.
  bool stop_by(wl::Deadline deadline) noexcept;

  // Each queues its command and wakes the thread; ThreadGone once the thread has ended.
  [[nodiscard]] Result<void> request_frame();
  [[nodiscard]] Result<void> abandon_frame();
  [[nodiscard]] Result<void> fall_back_to_shm();

 private:
  [[nodiscard]] Result<void> send(thread::Cmd cmd);

  wl::WorkerHandle<thread::Cmd> worker_;
};

// Starts the thread "hypr-capture" and returns once its set-up has succeeded or failed.
[[nodiscard]] Result<CaptureHandle> start_capture(CaptureConfig config, CaptureCallback callback);

// Every output the compositor advertises, in binding order.
[[nodiscard]] Result<std::vector<wl::WlOutputInfo>> list_outputs(const wl::WlTarget& target);

}  // namespace hypr::capture
