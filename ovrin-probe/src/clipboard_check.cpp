/*
 * Checks the compositor's data-control clipboard in one of two ways: by offering a text selection
 * and serving each paste, or by watching selections and reading the text of each one.
 * check_clipboard starts the clipboard thread with a forwarding callback and computes a single
 * deadline. It then hands the handle and the receiving end to offer_text or watch_selection, and
 * both wait on the receiver in slices of at most 200 ms until the deadline passes or the thread
 * ends. Paste descriptors are switched to non-blocking, and their transfers stop at the same
 * deadline when the peer stalls.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <hypr-input/clipboard.hpp>
#include <ovrin-utf8/utf8.hpp>

#include <ovrin-clipboard/mime.hpp>

#include "compositor_checks.hpp"
#include "deadline.hpp"
#include "event_channel.hpp"
#include "pictures.hpp"
#include "quoted.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace clip = hypr::input::clipboard;

// Milliseconds left until `deadline`, for poll (0 once it has passed).
int poll_ms_until(Clock::time_point deadline) {
  // Rounding up keeps 0.4 ms left from becoming a 0 ms poll that would spin just before the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Negative values become 0, and the cap makes each poll wake at least once a second so the clock
  // is rechecked.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
}

// Writes as much of `bytes` as the reader takes before `deadline`; a reader that stops
// reading or goes away only ends the write.
void write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A pipe that takes part of the text leaves the rest in `bytes`, and the loop resumes from
  // there.
  while (!bytes.empty() && Clock::now() < deadline) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, poll_ms_until(deadline));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

// End of file returns the text collected so far. The size check runs after each append, so exactly
// kMaxSelectionBytes passes and one byte more fails. The deadline is checked only when no data is
// ready, so a reader that keeps streaming is stopped by the size limit rather than the clock.
ProbeResult<std::string> read_selection_text(int fd, Clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string data;
  // Heap buffer for each read; a read may return fewer bytes than this.
  std::vector<char> chunk(65536);
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return data;
    if (n > 0) {
      data.append(chunk.data(), static_cast<std::size_t>(n));
      if (data.size() > kMaxSelectionBytes) {
        return fail(fmt::format("the selection is larger than {} bytes", kMaxSelectionBytes));
      }
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN is the only error that leads to waiting; any other errno fails with its strerror
    // text.
    if (errno != EAGAIN) return fail(fmt::format("read the selection: {}", std::strerror(errno)));
    if (Clock::now() >= deadline) return fail(std::string("the selection did not end before the check's time was up"));
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, poll_ms_until(deadline));
  }
}

namespace {

void offer_text(const clip::ClipboardHandle& handle, EventReceiver<hypr::input::ClipboardEvent>& events,
                const std::string& text, std::uint64_t secs, Clock::time_point deadline) {
  // The offer lists every type in TEXT_OFFER_MIMES, so a paster can ask for any of them and always
  // receives the same bytes.
  handle.offer_selection(std::vector<std::string>(TEXT_OFFER_MIMES.begin(), TEXT_OFFER_MIMES.end()));
  fmt::print(stdout, "  offering {} as text; holding {}s\n", quoted_text(text), secs);
  std::uint64_t served = 0;
  while (Clock::now() < deadline) {
    // Each wait is the shorter of 200 ms and the time left, so the loop exits promptly once the
    // deadline passes.
    auto [status, event] = events.recv_timeout(std::min<Clock::duration>(200ms, deadline - Clock::now()));
    if (status == RecvStatus::Closed) break;  // the clipboard thread has ended
    if (!event) continue;
    // Only Send events, meaning paste requests, are served; every other clipboard event is
    // skipped.
    if (auto* send = std::get_if<clip::event::Send>(&*event)) {
      write_until(send->fd.get(), text, deadline);
      fmt::print(stdout, "  served a paste of {}\n", send->mime);
      std::fflush(stdout);
      ++served;
    }
  }
  // Offering always reports a pass, even with zero pastes served.
  report_result(true, fmt::format("clipboard offered ({} pastes served)", served));
}

ProbeResult<void> watch_selection(const clip::ClipboardHandle& handle,
                                  EventReceiver<hypr::input::ClipboardEvent>& events, std::uint64_t secs,
                                  Clock::time_point deadline) {
  fmt::print(stdout, "  watching selection for {}s\n", secs);
  bool observed = false;
  while (Clock::now() < deadline) {
    auto [status, event] = events.recv_timeout(std::min<Clock::duration>(200ms, deadline - Clock::now()));
    if (status == RecvStatus::Closed) break;  // the clipboard thread has ended
    if (!event) continue;
    auto* selection = std::get_if<clip::event::Selection>(&*event);
    // A paste of our offer (there is none; the descriptor closes here), or the selection
    // cleared: nothing to observe.
    if (selection == nullptr || selection->mime_types.empty()) continue;
    // Printed for every non-empty selection, including those without a text type.
    fmt::print(stdout, "  selection offers {}\n", quoted_list(selection->mime_types));
    observed = true;
    // The first type that is_text_type accepts is the one read; the others are only listed.
    auto text_type = std::find_if(selection->mime_types.begin(), selection->mime_types.end(),
                                  [](const std::string& t) { return ovrin::clipboard::is_text_type(t); });
    if (text_type == selection->mime_types.end()) continue;
    // Failing to open the read ends the whole watch with that error, not just this selection.
    auto fd = handle.read_selection(*text_type);
    if (!fd) return fail(fd.error());
    auto text = read_selection_text(fd->get(), deadline);
    // The read's error is passed on as it is, without another context message.
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!ovrin::utf8::is_valid(*text)) return fail(std::string("stream did not contain valid UTF-8"));
    fmt::print(stdout, "  text: {}\n", quoted_text(*text));
  }
  // The verdict is true when any non-empty selection arrived, even if none had text.
  report_result(observed, "observed a clipboard selection");
  return {};
}

}  // namespace

ProbeResult<void> check_clipboard(const hypr::wl::WlTarget& target, const std::optional<std::string>& set,
                                  std::uint64_t secs) {
  // The sending end goes to the clipboard thread; the receiving end stays on this thread.
  auto [forward, events] = event_channel<hypr::input::ClipboardEvent>();
  auto handle = hypr::input::spawn_clipboard(target, forward);
  if (!handle) return fail(handle.error());
  // The deadline starts after the clipboard thread is spawned, so startup time does not shorten
  // the hold.
  const auto deadline = deadline_after(secs);
  if (set) {
    offer_text(*handle, events, *set, secs, deadline);
    return {};
  }
  return watch_selection(*handle, events, secs, deadline);
}

}  // namespace ovrin::probe
