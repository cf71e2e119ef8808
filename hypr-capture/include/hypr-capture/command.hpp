#pragma once
// Commands from the owner and from leases to the capture thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

namespace hypr::capture::thread {

struct Frame {};          // the owner wants one more frame
struct Abandon {};        // give up the frame in flight and capture a new one
struct FallBackToShm {};  // drop the dmabuf ring and capture into wl_shm from now on
struct Release {          // the lease on that slot has ended
  std::size_t slot;
  std::uint64_t generation;
};
struct Stop {};  // end the thread

using Cmd = std::variant<Frame, Abandon, FallBackToShm, Release, Stop>;

}  // namespace hypr::capture::thread

namespace hypr::capture {

// Sends one command to the capture thread and wakes it. Returns false when the thread's
// end of the channel is gone. Copies refer to the same channel; callable from any thread.
using CommandSender = std::function<bool(thread::Cmd)>;

}  // namespace hypr::capture
