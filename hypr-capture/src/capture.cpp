// Starting the capture thread, its set-up, the owner's handle, and the output listing.

#include "hypr-capture/capture.hpp"

#include <pthread.h>
#include <wayland-client.h>

#include <future>
#include <system_error>

#include <fmt/format.h>

#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "log_targets.hpp"
#include "thread_state.hpp"

namespace hypr::capture {

using ovrin::log::kv;

namespace thread {
namespace {

Error from_wl(const wl::Error& e) { return Error::wayland(e.text()); }

// Everything up to the running loop; fails with the thread's own error.
Result<void> set_up(State& s, const wl::WlConnection& conn) {
  s.display = conn.display();
  if (auto dmabuf = conn.bind(&zwp_linux_dmabuf_v1_interface, 3, 5)) {
    s.dmabuf_manager = static_cast<zwp_linux_dmabuf_v1*>(*dmabuf);
  }
  auto sources = conn.bind(&ext_output_image_capture_source_manager_v1_interface, 1, 1);
  if (!sources) return tl::unexpected(from_wl(wl::Error::missing_global("ext_output_image_capture_source_manager_v1")));
  s.source_manager = static_cast<ext_output_image_capture_source_manager_v1*>(*sources);
  auto copies = conn.bind(&ext_image_copy_capture_manager_v1_interface, 1, 1);
  if (!copies) return tl::unexpected(from_wl(wl::Error::missing_global("ext_image_copy_capture_manager_v1")));
  s.capture_manager = static_cast<ext_image_copy_capture_manager_v1*>(*copies);
  if (auto shm = conn.bind(&wl_shm_interface, 1, 1)) s.shm = static_cast<wl_shm*>(*shm);
  wl::bind_outputs(conn, s.outputs);
  if (auto seat = wl::bind_seat(conn, s.seat_binding, 1, 7); !seat) return tl::unexpected(from_wl(seat.error()));
  s.seat = s.seat_binding.seat.get();

  // Is dmabuf capture possible? Without it, why not.
  std::optional<std::string> why;
  if (s.config.mode == CaptureMode::Shm) {
    why = "wl_shm capture requested";
  } else if (s.dmabuf_manager == nullptr) {
    why = "the compositor does not offer zwp_linux_dmabuf_v1";
  } else if (auto gbm = open_gbm_device(s.config.render_node); !gbm) {
    why = gbm.error().text();
  } else {
    s.gbm = std::move(*gbm);
  }
  if (why) {
    s.drop_dmabuf();
    if (s.config.mode == CaptureMode::Dmabuf) {
      return tl::unexpected(Error::capture(
          fmt::format("dmabuf capture unavailable ({}) and --capture dmabuf allows no wl_shm", *why)));
    }
    if (s.shm == nullptr) {
      return tl::unexpected(Error::capture(
          fmt::format("dmabuf capture unavailable ({}) and the compositor offers no wl_shm", *why)));
    }
    if (s.config.mode == CaptureMode::Shm) {
      log_thread.info("capturing into wl_shm as requested (CPU video pipeline only)");
    } else {
      log_thread.warn("dmabuf capture unavailable; capturing into wl_shm (CPU video pipeline only)", kv("why", *why));
    }
  }

  for (int i = 0; i < 2; ++i) {
    if (wl_display_roundtrip(s.display) < 0) return tl::unexpected(from_wl(wl::convert_wayland_error(s.display)));
  }
  auto output = wl::find_output(s.outputs.entries, s.config.output);
  if (!output) return tl::unexpected(from_wl(output.error()));
  log_thread.info("capturing output", kv("output", output->info.name), kv("w", output->info.width),
                  kv("h", output->info.height), kv("scale", output->info.scale));
  create_screen_session(s, output->output.get());
  if (s.config.cursor && s.shm != nullptr) create_cursor_session(s);
  return {};
}

void run_capture_thread(CaptureConfig config, CaptureCallback callback, wl::Receiver<Cmd> commands,
                        CommandSender lease_sender, std::promise<Result<void>> setup) {
  pthread_setname_np(pthread_self(), "hypr-capture");
  auto conn = wl::connect_with_globals(config.target);
  if (!conn) {
    setup.set_value(tl::unexpected(Error::capture(from_wl(conn.error()).text())));
    return;
  }
  State state(std::move(config), std::move(callback), std::move(lease_sender));
  if (auto r = set_up(state, *conn); !r) {
    setup.set_value(tl::unexpected(Error::capture(r.error().text())));
    return;
  }
  setup.set_value({});

  auto loop = wl::run_event_loop(state.display, commands, state,
                                 [](State& s, Cmd cmd) { handle_command(s, cmd); });
  if (!loop) state.report_error(from_wl(loop.error()));
  teardown(state);
  wl_display_flush(state.display);
  wl_display_roundtrip(state.display);
}

}  // namespace
}  // namespace thread

CaptureHandle::CaptureHandle(CommandSender sender, wl::Worker thread)
    : sender_(std::move(sender)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop_by(wl::stop_deadline());
    sender_ = std::move(other.sender_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_by(wl::stop_deadline()); }

bool CaptureHandle::stop_by(wl::Deadline deadline) noexcept {
  if (sender_) (void)sender_(thread::Stop{});
  sender_ = nullptr;
  return thread_.join_until(deadline);
}

Result<void> CaptureHandle::send(thread::Cmd cmd) {
  if (!sender_ || !sender_(std::move(cmd))) return tl::unexpected(Error::thread_gone());
  return {};
}

Result<void> CaptureHandle::request_frame() { return send(thread::Frame{}); }
Result<void> CaptureHandle::abandon_frame() { return send(thread::Abandon{}); }
Result<void> CaptureHandle::fall_back_to_shm() { return send(thread::FallBackToShm{}); }

Result<CaptureHandle> start_capture(CaptureConfig config, CaptureCallback callback) {
  auto [tx, rx] = wl::make_channel<thread::Cmd>();
  CommandSender owner = [tx](thread::Cmd cmd) { return tx.send(std::move(cmd)); };
  CommandSender lease = owner;
  std::promise<Result<void>> setup;
  auto setup_done = setup.get_future();
  wl::Worker worker;
  try {
    worker = wl::Worker("hypr-capture", [config = std::move(config), callback = std::move(callback), rx = std::move(rx),
                                         lease = std::move(lease), setup = std::move(setup)]() mutable {
      thread::run_capture_thread(std::move(config), std::move(callback), std::move(rx), std::move(lease),
                                 std::move(setup));
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(Error::io(e.code().message()));
  }
  Result<void> result = tl::unexpected(Error::thread_gone());
  try {
    result = setup_done.get();
  } catch (const std::future_error&) {
    // The thread ended without a word.
  }
  if (!result) return tl::unexpected(result.error());
  return CaptureHandle(std::move(owner), std::move(worker));
}

Result<std::vector<wl::WlOutputInfo>> list_outputs(const wl::WlTarget& target) {
  auto conn = wl::connect_with_globals(target);
  if (!conn) return tl::unexpected(Error::wayland(conn.error().text()));
  wl::OutputList outputs;
  wl::bind_outputs(*conn, outputs);
  for (int i = 0; i < 2; ++i) {
    if (wl_display_roundtrip(conn->display()) < 0) {
      return tl::unexpected(Error::wayland(wl::convert_wayland_error(conn->display()).text()));
    }
  }
  return wl::output_infos(outputs.entries);
}

}  // namespace hypr::capture
