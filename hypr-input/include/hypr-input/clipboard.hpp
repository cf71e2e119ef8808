#pragma once
// The data-control clipboard thread "hypr-clip": it sets the compositor's selection on the
// owner's behalf, reports foreign selections and opens pipes to read them. It never touches
// clipboard contents itself: the owner writes and reads the bytes.
//
// Every selection it sets also offers the marker type below, by which it recognises its
// own selection when the compositor reports it back (no event is given for it), and a
// paste of the marker type never reaches the owner.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hypr-input/error.hpp"
#include "ovrin-fd/unique_fd.hpp"
#include "hypr-wl/channel.hpp"
#include "hypr-wl/target.hpp"
#include "hypr-wl/worker.hpp"

namespace hypr::input::clipboard {

inline constexpr std::string_view kMarkerMime = "application/x-hypr-input-source";

// How long `read_selection` waits for the thread to answer.
inline constexpr std::chrono::milliseconds kReadTimeout{2000};

// Commands.
struct Offer {
  std::vector<std::string> mime_types;  // empty: withdraw our selection
};
struct Read {
  std::promise<Result<ovrin::fd::UniqueFd>> reply;
  std::string mime;
};
struct Shutdown {};
using Cmd = std::variant<Offer, Read, Shutdown>;

// Events, given to the callback on the clipboard thread.
namespace event {
// The foreign selection changed: its types in the order announced; empty when there is none.
struct Selection {
  std::vector<std::string> mime_types;
};
// Another application pastes our selection: write the data in `mime` into `fd`, then close it.
struct Send {
  std::string mime;
  ovrin::fd::UniqueFd fd;
};
}  // namespace event
using ClipboardEvent = std::variant<event::Selection, event::Send>;
using ClipboardCallback = std::function<void(ClipboardEvent)>;

// Owns the thread: destroying it stops the thread and joins it, waiting at most
// hypr::wl::kStopLimit.
class ClipboardHandle {
 public:
  ClipboardHandle(ClipboardHandle&& other) noexcept = default;
  ClipboardHandle& operator=(ClipboardHandle&& other) noexcept = default;
  ClipboardHandle(const ClipboardHandle&) = delete;
  ClipboardHandle& operator=(const ClipboardHandle&) = delete;
  ~ClipboardHandle() = default;

  // Makes these types our selection (empty: withdraws it). Lost when the thread has ended.
  void offer_selection(std::vector<std::string> mime_types) const;
  // The read end of a pipe that yields the foreign selection in `mime` until end of file.
  // Fails with the thread's answer ("no selection", "selection is our own", "selection has
  // no <mime>"), with "clipboard read timed out" when the running thread does not answer
  // within kReadTimeout, or with ThreadGone once the thread has ended.
  [[nodiscard]] Result<ovrin::fd::UniqueFd> read_selection(const std::string& mime) const;

  // Stops the thread and waits for it until `deadline`; after that it is left to end with
  // the process (a warning names it). True when it was joined.
  bool stop_by(hypr::wl::Deadline deadline) noexcept;

 private:
  friend Result<ClipboardHandle> spawn_clipboard(hypr::wl::WlTarget target, ClipboardCallback callback);
  ClipboardHandle(hypr::wl::WorkerHandle<Cmd> worker, std::shared_ptr<std::atomic<bool>> alive);

  hypr::wl::WorkerHandle<Cmd> worker_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Starts "hypr-clip" and returns once its set-up has succeeded or failed (an `Input` error
// with the failure's text).
[[nodiscard]] Result<ClipboardHandle> spawn_clipboard(hypr::wl::WlTarget target, ClipboardCallback callback);

}  // namespace hypr::input::clipboard

namespace hypr::input {
using clipboard::ClipboardEvent;
using clipboard::ClipboardHandle;
using clipboard::spawn_clipboard;
}  // namespace hypr::input
