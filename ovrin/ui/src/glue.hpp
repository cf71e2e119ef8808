#pragma once
// Lambdas as GLib signal handlers, timeouts and idle callbacks. Each owns its closure,
// which GLib frees when the handler is disconnected or the source removed.

#include <glib-object.h>

#include <functional>
#include <utility>

namespace ovrin::ui {

namespace detail {
template <class Sig>
struct Handler;
template <class R, class... A>
struct Handler<R(A...)> {
  using Fn = std::function<R(A...)>;
  static R call(A... args, gpointer data) { return (*static_cast<Fn*>(data))(args...); }
  static void destroy(gpointer data, GClosure*) { delete static_cast<Fn*>(data); }
};
}  // namespace detail

// on<void(GtkButton*)>(button, "clicked", [](GtkButton*) { ... });
template <class Sig, class F>
gulong on(gpointer instance, const char* signal, F&& f) {
  using H = detail::Handler<Sig>;
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(&H::call),
                               new typename H::Fn(std::forward<F>(f)), &H::destroy, GConnectFlags{});
}

namespace detail {
inline gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
template <class Fn>
void destroy_fn(gpointer data) {
  delete static_cast<Fn*>(data);
}
}  // namespace detail

// Runs `f` once after `ms` milliseconds.
inline guint after(guint ms, std::function<void()> f) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &detail::run_once, new std::function<void()>(std::move(f)),
                            &detail::destroy_fn<std::function<void()>>);
}

// Runs `f` once when the main loop is idle.
inline guint at_idle(std::function<void()> f) {
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &detail::run_once, new std::function<void()>(std::move(f)),
                         &detail::destroy_fn<std::function<void()>>);
}

}  // namespace ovrin::ui
