#include "session/headless_service.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <hypr-ipc/monitor_mode.hpp>
#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-transport/blocking.hpp>
#include <ovrin-va/fit.hpp>

#include "log_targets.hpp"
#include "video/reconfigure.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

asio::awaitable<hypr::ipc::Result<void>> set_mode(const hypr::ipc::HyprInstance& instance, const std::string& name,
                                                  Size size, float scale) {
  auto job = [instance, name, size, scale] {
    return hypr::ipc::set_monitor_mode(instance, name, size.width, size.height, scale, kHeadlessRefreshHz);
  };
  co_return co_await transport::run_blocking(std::move(job));
}

// Our output as the compositor lists it; none when the listing failed or lacks it.
asio::awaitable<std::optional<HeadlessModeWait::Listed>> listed_mode(const hypr::ipc::HyprInstance& instance,
                                                                     const std::string& name) {
  auto job = [instance] { return hypr::ipc::list_monitors(instance); };
  auto monitors = co_await transport::run_blocking(std::move(job));
  if (!monitors) co_return std::nullopt;
  for (const auto& m : *monitors) {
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
  do {
    timer.expires_after(HeadlessModeWait::kInterval);
    co_await timer.async_wait(asio::use_awaitable);
  } while (!wait.observe(co_await listed_mode(instance, name)));
  co_return wait.scale();
}

void publish_geometry(SessionState& state) {
  const auto& output = state.output.output;
  send_pointer_extent(state.output.input, Size{output.width, output.height}, output.scale);
  send_stream_config(state);
}

}  // namespace

asio::awaitable<tl::expected<HeadlessOutput, Failure>> create_session_headless_output(
    hypr::ipc::HyprInstance instance, proto::ClientCaps caps) {
  auto job = [instance = std::move(instance), caps = std::move(caps)] { return create_headless_output(instance, caps); };
  co_return co_await transport::run_blocking(std::move(job));
}

ServedOutput served_output_of(const HeadlessOutput& output) {
  return ServedOutput{output.name(), output.width, output.height, output.scale, true};
}

void centre_pointer(InputThread& input, Size size, float scale) {
  const Size extent = pointer_extent(size, scale);
  forward_input(input, hypr::input::InputCmd{hypr::input::cmd::Motion{extent.width / 2.0, extent.height / 2.0}});
}

asio::awaitable<void> resize_headless_output(SessionState& state, ViewRequest request) {
  auto& output = state.output.output;
  const Size mode = headless_mode_for(request);
  const float scale = request.scale;
  const bool same_size = mode == Size{output.width, output.height};
  if (headless_mode_unchanged(mode, scale, Size{output.width, output.height}, output.scale)) co_return;

  log_session.info("resizing headless output", kv("width", mode.width), kv("height", mode.height),
                   kv("scale", scale));
  if (auto set = co_await set_mode(state.instance, output.name, mode, scale); !set) {
    log_session.warn("could not resize the headless output", kv("error", set.error().text()));
    co_return;
  }
  const float new_scale = co_await wait_for_headless_mode(state.instance, output.name, mode, scale);
  if (same_size) {
    output.scale = new_scale;
    publish_geometry(state);
    co_return;
  }

  const Size fitted = va::fit_to_encoder_max(mode.width, mode.height, state.encoder_limit.width,
                                                       state.encoder_limit.height);
  if (fitted != mode) {
    log_session.info("scaling the stream to the encoder maximum", kv("width", fitted.width),
                     kv("height", fitted.height));
  }
  const Size view_before = state.view;
  const Size output_before{output.width, output.height};
  state.view = fitted;
  output.width = mode.width;
  output.height = mode.height;
  if (reconfigure_stream(state, state.ladder.level(), Clock::now()) == Reconfigured::Rejected) {
    // The encoder keeps its size: so does the output.
    state.view = view_before;
    output.width = output_before.width;
    output.height = output_before.height;
    (void)co_await set_mode(state.instance, output.name, output_before, output.scale);
    (void)co_await wait_for_headless_mode(state.instance, output.name, output_before, new_scale);
    send_pointer_extent(state.output.input, output_before, output.scale);
    co_return;
  }
  output.scale = new_scale;
  publish_geometry(state);
  co_return;
}

}  // namespace ovrin::server
