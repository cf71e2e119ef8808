// The local compositor's keymap for every tab: a watcher thread publishes each keymap it
// receives; every attempt reads the newest one.

#include <hypr-input/keymap_watch.hpp>

#include "log_targets.hpp"
#include "ovrin-ui/app.hpp"
#include "seams.hpp"

namespace ovrin::ui {

void start_local_keymap_follower(App& app) {
  auto publisher = std::make_shared<net::KeymapPublisher>();
  app.keymap = publisher->subscribe();
  auto watch = hypr::input::spawn_keymap_watch(hypr::wl::WlTarget{}, [publisher](std::string keymap) {
    log_keymap.debug("local keymap changed", ovrin::log::kv("bytes", keymap.size()));
    publisher->publish(std::move(keymap));
  });
  if (!watch) {
    log_keymap.warn("cannot follow the local keymap; server will default to us",
                    ovrin::log::kv("error", watch.error().text()));
    return;
  }
  watch->detach();
}

namespace seam {

net::KeymapReceiver local_keymap(const App& app) {
  if (app.keymap) return app.keymap->subscribe();
  const net::KeymapPublisher closed;
  return closed.subscribe();
}

}  // namespace seam
}  // namespace ovrin::ui
