#pragma once
// Lambdas as GIO completion callbacks, work posted to the main context from any thread,
// and the GError owner the clipboard code shares.

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ovrin::ui {

using AsyncDone = std::function<void(GObject*, GAsyncResult*)>;

namespace detail {
inline void run_async_done(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<AsyncDone> done(static_cast<AsyncDone*>(data));
  (*done)(source, result);
}
inline gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
inline void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace detail

// g_input_stream_read_bytes_async(stream, n, prio, cancel, ASYNC_DONE([](GObject*, GAsyncResult*) { ... }));
#define OVRIN_ASYNC_DONE(...) &::ovrin::ui::detail::run_async_done, new ::ovrin::ui::AsyncDone(__VA_ARGS__)

// Runs `f` once on the default main context at default priority; any thread may call it.
inline void post_to_main(std::function<void()> f) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &detail::run_posted, new std::function<void()>(std::move(f)), &detail::drop_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// A notifier for a chunk channel: any thread may call it, and `step` then runs on the main
// context, once for any number of calls made before it ran.
inline std::function<void()> wake_on_main(std::function<void()> step) {
  struct State {
    std::atomic<bool> pending{false};
    std::function<void()> step;
  };
  auto state = std::make_shared<State>();
  state->step = std::move(step);
  return [state] {
    if (state->pending.exchange(true)) return;
    post_to_main([state] {
      state->pending = false;
      state->step();
    });
  };
}

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

inline std::string error_text(const GErrorPtr& error) { return error ? error->message : "unknown error"; }

}  // namespace ovrin::ui
