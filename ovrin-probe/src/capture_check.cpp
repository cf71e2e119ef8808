/*
 * Runs the capture check. It starts a CPU-mappable capture session and then drains its event
 * channel for up to five seconds, printing session, cursor position and cursor shape events as
 * they arrive. A frame event is read upright, converted from BGRA to RGB and written as the PNG.
 * The loop ends once a frame and, with cursor checking on, a cursor shape have been seen, or on
 * timeout, or when the channel closes. Stop and error events, and a failed write, end the check at
 * once with a failure.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <hypr-capture/read.hpp>

#include "capture_checks.hpp"
#include "capture_session.hpp"
#include "drm_format.hpp"
#include "png.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace capture = hypr::capture;

// Formats damage as widthxheight+x+y entries, for example [100x50+10+20, 8x8+0+0]. Empty damage
// gives [].
std::string damage_text(const std::vector<capture::DamageRect>& damage) {
  std::string out = "[";
  for (std::size_t i = 0; i < damage.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}x{}+{}+{}", damage[i].width, damage[i].height, damage[i].x, damage[i].y);
  }
  return out + "]";
}

// Errors from the readback or from the PNG writer are passed up unchanged as the check's failure.
ProbeResult<void> write_frame(const capture::FrameLease& lease, const std::filesystem::path& png) {
  auto picture = capture::read_frame_upright(lease);
  if (!picture) return fail(picture.error());
  if (auto written = write_png(png, picture->width, picture->height, bgra_to_rgb(picture->data)); !written) {
    return fail(written.error());
  }
  fmt::print(stdout, "  wrote {} ({}x{}, seq {}, damage {}, presentation {} ns)\n", png.string(), picture->width,
             picture->height, lease.sequence(), damage_text(lease.damage()), lease.presented_ns());
  return {};
}

}  // namespace

ProbeResult<void> check_capture(const CaptureSetup& setup, const std::optional<std::string>& output,
                                const std::filesystem::path& png, bool cursor) {
  // The final true asks for linear buffers, because this check reads the frame on the CPU.
  auto session = start_capture_session(setup, output, cursor, true);
  if (!session) return tl::unexpected(std::move(session.error()));

  const auto deadline = Clock::now() + 5s;
  bool frame_written = false;
  // Without --cursor no shape is awaited, so cursor_seen starts true and the loop can stop at the
  // first written frame.
  bool cursor_seen = !cursor;
  while (Clock::now() < deadline && !(frame_written && cursor_seen)) {
    // Each wait is capped at 200 ms and at the time left, so one wait cannot run past the 5 s
    // deadline.
    auto [status, event] = session->events.recv_timeout(std::min<Clock::duration>(200ms, deadline - Clock::now()));
    if (status == RecvStatus::Closed) break;  // the capture thread has ended
    // A timeout brings no event; the loop goes back and rechecks the deadline and the exit
    // condition.
    if (!event) continue;
    if (auto* ready = std::get_if<capture::CaptureEvent::SessionReady>(&event->value)) {
      fmt::print(stdout, "  session ready {}x{} fourcc {} modifier {:#x}\n", ready->width, ready->height,
                 fourcc_chars(ready->fourcc), ready->modifier);
    } else if (auto* frame = std::get_if<capture::CaptureEvent::Frame>(&event->value)) {
      if (auto written = write_frame(frame->lease, png); !written) return written;
      frame_written = true;
    } else if (auto* image = std::get_if<capture::CaptureEvent::CursorImage>(&event->value)) {
      std::size_t opaque = 0;
      // Counts pixels whose alpha byte is non-zero, taking every fourth byte from index 3, that
      // is, four bytes per pixel with alpha last.
      for (std::size_t i = 3; i < image->pixels.size(); i += 4) opaque += image->pixels[i] != 0 ? 1 : 0;
      fmt::print(stdout, "  cursor shape {}x{} hotspot {},{} ({} opaque px)\n", image->width, image->height,
                 image->hot_x, image->hot_y, opaque);
      cursor_seen = true;
    } else if (auto* position = std::get_if<capture::CaptureEvent::CursorPosition>(&event->value)) {
      fmt::print(stdout, "  cursor pos {},{} visible={}\n", position->x, position->y, position->visible);
    } else if (std::holds_alternative<capture::CaptureEvent::Stopped>(event->value)) {
      return fail(std::string("capture stopped"));
    } else if (auto* error = std::get_if<capture::CaptureEvent::Error>(&event->value)) {
      return fail(fmt::format("capture error: {}", error->text()));
    }
  }
  // Both results are reported before any failure is returned, so a missing cursor shape is shown
  // even when a frame came. Only a missing frame fails the check.
  report_result(frame_written, "captured a frame");
  if (cursor) report_result(cursor_seen, "received a cursor shape");
  if (!frame_written) return fail(std::string("no frame within 5 s"));
  return {};
}

}  // namespace ovrin::probe
