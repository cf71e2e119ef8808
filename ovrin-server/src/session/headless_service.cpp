/*
 * Creates the session's private headless output and resizes it to follow the client's Resize
 * messages. Each compositor call goes to the blocking pool through run_blocking, so the session's
 * coroutine only awaits it. A resize sets the mode, then polls the monitor listing until
 * HeadlessModeWait accepts it. Only after that are the served output, the encoder's view and the
 * pointer extent updated. If the encoder rejects the new view, the output is set back to its
 * previous size, so the stream and the output keep the same size.
 */
#include "session/headless_service.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <hypr-ipc/monitor_mode.hpp>
#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-async/blocking.hpp>
#include <ovrin-va/fit.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

asio::awaitable<hypr::ipc::Result<void>> set_mode(const hypr::ipc::HyprInstance& instance, const std::string& name,
                                                  Size size, float scale) {
  // Captures copies, so the job owns its arguments while it runs on the blocking pool and the
  // coroutine is suspended.
  auto job = [instance, name, size, scale] {
    return hypr::ipc::set_monitor_mode(instance, name, size.width, size.height, scale, kHeadlessRefreshHz);
  };
  co_return co_await async::run_blocking(std::move(job));
}

// Our output as the compositor lists it; none when the listing failed or lacks it.
asio::awaitable<std::optional<HeadlessModeWait::Listed>> listed_mode(const hypr::ipc::HyprInstance& instance,
                                                                     const std::string& name) {
  auto job = [instance] { return hypr::ipc::list_monitors(instance); };
  auto monitors = co_await async::run_blocking(std::move(job));
  if (!monitors) co_return std::nullopt;
  for (const auto& m : *monitors) {
    // The first monitor with our name is the one reported; its size and scale are what
    // HeadlessModeWait compares with the request.
    if (m.name == name) co_return HeadlessModeWait::Listed{Size{m.width, m.height}, m.scale};
  }
  co_return std::nullopt;
}

// Waits until the compositor lists the output at `size`; the scale it then shows (the
// requested one when it never did).
asio::awaitable<float> wait_for_headless_mode(const hypr::ipc::HyprInstance& instance, const std::string& name,
                                              Size size, float scale) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  HeadlessModeWait wait{size, scale};
  // Sleeps kInterval before every look, the first included, so a mode just set has time to show. A
  // failed listing is handed to observe like any other reading, and observe alone decides when to
  // stop.
  do {
    timer.expires_after(HeadlessModeWait::kInterval);
    co_await timer.async_wait(asio::use_awaitable);
  } while (!wait.observe(co_await listed_mode(instance, name)));
  co_return wait.scale();
}

}  // namespace

asio::awaitable<tl::expected<HeadlessOutput, Failure>> create_session_headless_output(
    hypr::ipc::HyprInstance instance, proto::ClientCaps caps) {
  // The arguments were taken by value, so they are moved into the job that outlives this frame's
  // suspension.
  auto job = [instance = std::move(instance), caps = std::move(caps)] { return create_headless_output(instance, caps); };
  co_return co_await async::run_blocking(std::move(job));
}

ServedOutput served_output_of(const HeadlessOutput& output) {
  // The last field marks the output as headless; the session then centres the pointer on it and
  // uses HeadlessResize for it.
  return ServedOutput{output.name(), output.width, output.height, output.scale, true};
}

void centre_pointer(InputService& input, Size size, float scale) {
  // The middle is half of pointer_extent's result, not half the pixel size, so it is in the same
  // units as the pointer extent sent to the input service.
  const Size extent = pointer_extent(size, scale);
  input.forward(hypr::input::InputCmd{hypr::input::cmd::Motion{extent.width / 2.0, extent.height / 2.0}});
}

DispatchOutcome HeadlessResize::take(proto::ClientMsg::Resize& msg) {
  const auto request = clamp_resize_request(msg.width, msg.height, msg.scale, caps_.max_width, caps_.max_height);
  // A request that clamp_resize_request turns down is dropped, and the session takes the next
  // message.
  if (!request) return dispatch_outcome::Continue{};
  video_.remember_window(request->size);
  // Wait makes the loop finish this resize before it takes another message, so two resizes never
  // run at once.
  return dispatch_outcome::Wait{resize(*request)};
}

void HeadlessResize::publish_geometry() {
  input_.send_pointer_extent(Size{output_.width, output_.height}, output_.scale);
  video_.send_stream_config();
}

asio::awaitable<void> HeadlessResize::resize(ViewRequest request) {
  const Size mode = headless_mode_for(request);
  const float scale = request.scale;
  const Size current{output_.width, output_.height};
  if (headless_mode_unchanged(mode, scale, current, output_.scale)) co_return;

  log_session.info("resizing headless output", kv("width", mode.width), kv("height", mode.height),
                   kv("scale", scale));
  // When the compositor refuses the mode, nothing is changed: output_, the stream and the pointer
  // keep their old values.
  if (auto set = co_await set_mode(instance_, output_.name, mode, scale); !set) {
    log_session.warn("could not resize the headless output", kv("error", set.error().text()));
    co_return;
  }
  const float new_scale = co_await wait_for_headless_mode(instance_, output_.name, mode, scale);
  // Only the scale moved, so the stream keeps its size; the new scale is stored and published.
  if (mode == current) {
    output_.scale = new_scale;
    publish_geometry();
    co_return;
  }

  const Size limit = video_.encoder_limit();
  // The output takes the full requested mode, while the stream may be scaled down to the encoder's
  // limit.
  const Size fitted = va::fit_to_encoder_max(mode.width, mode.height, limit.width, limit.height);
  if (fitted != mode) {
    log_session.info("scaling the stream to the encoder maximum", kv("width", fitted.width),
                     kv("height", fitted.height));
  }
  output_.width = mode.width;
  output_.height = mode.height;
  if (video_.show_view(fitted, Clock::now()) == Reconfigured::Rejected) {
    // The encoder keeps its size: so does the output.
    output_.width = current.width;
    output_.height = current.height;
    (void)co_await set_mode(instance_, output_.name, current, output_.scale);
    (void)co_await wait_for_headless_mode(instance_, output_.name, current, new_scale);
    // Only the pointer extent is sent again. output_.scale keeps its old value, and no
    // StreamConfig goes out, since the stream kept its shape.
    input_.send_pointer_extent(current, output_.scale);
    co_return;
  }
  // The new scale is stored only once the encoder has taken the new view.
  output_.scale = new_scale;
  publish_geometry();
}

}  // namespace ovrin::server
