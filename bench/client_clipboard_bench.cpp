// Desktop client clipboard: 32 MiB of text pasted from the server into `xclip -o`, and
// 32 MiB that `xclip` owns read for the server, each next to an `xclip -i` → `xclip -o`
// copy of the same bytes in the same run. Meanwhile a 1 ms timer measures how late the
// GTK main loop runs it, and the process's resident size is sampled. Runs on a private
// Xvfb; the session's side is a thread feeding or draining the chunk channel as the
// network thread does.
//
//   build/bench/client_clipboard_bench [RUNS]     (default 3 runs per figure)

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>

#include "clipboard_desktop.hpp"
#include "clipboard_read.hpp"
#include "clipboard_watch.hpp"
#include "display_env.hpp"
#include "remote_clipboard.hpp"

namespace {

using namespace ovrin::ui;
using namespace ovrin::ui::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 32 << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How late a 1 ms timer fires while a transfer runs, and the largest resident size seen.
struct Watch {
  Watch() {
    last = Clock::now();
    source = g_timeout_add(1, &Watch::fire, this);
  }
  ~Watch() { g_source_remove(source); }
  static gboolean fire(gpointer data) {
    auto* self = static_cast<Watch*>(data);
    const auto now = Clock::now();
    const auto late = std::chrono::duration<double, std::milli>(now - self->last).count() - 1.0;
    self->worst_ms = std::max(self->worst_ms, late);
    self->last = now;
    self->peak_rss = std::max(self->peak_rss, rss_bytes());
    return G_SOURCE_CONTINUE;
  }
  Clock::time_point last;
  guint source = 0;
  double worst_ms = 0.0;
  std::size_t peak_rss = 0;
};

std::string checksum_of_output(const std::vector<std::string>& xclip_out, const std::function<void()>& tick = {}) {
  std::string command;
  for (const auto& a : xclip_out) command += a + " ";
  return run_spinning({"sh", "-c", command + "| sha256sum"}, tick).out;
}

double xclip_to_xclip(const std::filesystem::path& file, const std::string& expected_sum) {
  xclip_copy(file, "text/plain");
  const auto start = Clock::now();
  const auto sum = checksum_of_output({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain"});
  const auto s = seconds_since(start);
  if (sum != expected_sum) fmt::print("xclip -> xclip: the bytes differ\n");
  return s;
}

struct Figure {
  double seconds = 0;
  double worst_late_ms = 0;
  std::size_t rss_growth = 0;
};

Figure server_to_xclip(const std::shared_ptr<const std::string>& data, const std::string& expected_sum) {
  SessionEnd session;
  auto* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  const auto provider =
      new_remote_clipboard({"text/plain;charset=utf-8", "text/plain"}, session.sender->downgrade(), 1);
  gdk_clipboard_set_content(clipboard, GDK_CONTENT_PROVIDER(provider.get()));
  const auto rss_before = rss_bytes();
  std::thread server;
  Figure f;
  {
    Watch watch;
    const auto start = Clock::now();
    const auto sum = checksum_of_output({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain"}, [&] {
      session.drain();
      for (auto& c : std::exchange(session.taken, {})) {
        if (auto* paste = std::get_if<ovrin::net::UiCommand::Paste>(&c)) server = serve_paste(std::move(*paste), data);
      }
    });
    f.seconds = seconds_since(start);
    f.worst_late_ms = watch.worst_ms;
    f.rss_growth = watch.peak_rss > rss_before ? watch.peak_rss - rss_before : 0;
    if (sum != expected_sum) fmt::print("server -> xclip: the bytes differ\n");
  }
  if (server.joinable()) server.join();
  gdk_clipboard_set_content(clipboard, nullptr);
  return f;
}

Figure xclip_to_server(const std::filesystem::path& file, const ClipboardWatcherPtr& watcher) {
  xclip_copy(file, "text/plain");
  // The watch has seen the new owner and its types before the read is asked for, as in a
  // session.
  const auto generation = watcher->generation;
  while (watcher->generation == generation || !has_mime_type(clipboard_mime_types(watcher->clipboard), "text/plain")) {
    g_main_context_iteration(nullptr, TRUE);
  }
  auto channel = std::make_shared<ovrin::net::ChunkChannel>();
  auto sink = std::make_shared<ovrin::net::ClipboardChunkSink>(channel, ovrin::net::ClipboardChunkSink::End::Producer);
  std::atomic<bool> done{false};
  std::size_t received = 0;
  // The network thread's side: take every chunk as it comes.
  // Counted done once every byte arrived: the display's selection stream does not always
  // report the end of a large transfer from xclip (the session then gives up after 30 s).
  std::thread drain([&] {
    while (!channel->ended() && received < kSize) {
      if (auto item = channel->try_pop()) {
        if (*item) received += (*item)->size();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  const auto rss_before = rss_bytes();
  Figure f;
  Watch watch;
  const auto start = Clock::now();
  read_local_selection(watcher, true, {"text/plain", std::move(sink), watcher->generation});
  while (!done) g_main_context_iteration(nullptr, TRUE);
  f.seconds = seconds_since(start);
  drain.join();
  channel->close_consumer();  // a read still waiting for the end stops
  f.worst_late_ms = watch.worst_ms;
  f.rss_growth = watch.peak_rss > rss_before ? watch.peak_rss - rss_before : 0;
  if (received != kSize) fmt::print("xclip -> server: got {} of {} bytes\n", received, kSize);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false, ovrin::log::Stream::Stderr);
  DisplayEnv display;
  gtk_init();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ovrin-clipboard-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto text = std::make_shared<std::string>(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) (*text)[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  const std::shared_ptr<const std::string> data = text;
  const auto file = dir / "data.txt";
  std::ofstream(file, std::ios::binary) << *data;
  const auto expected_sum = run_tool({"sh", "-c", "sha256sum < \"$0\"", file.string()});
  SessionEnd tab;
  const auto watcher = watch_display_clipboard([&] { return std::vector{*tab.sender}; },
                                               [&] { return std::vector{*tab.sender}; });

  fmt::print("32 MiB text, {} runs each; best time, worst lateness and growth\n", runs);
  double base = 1e9;
  Figure down{1e9, 0, 0}, up{1e9, 0, 0};
  const auto keep = [](Figure& into, const Figure& run) {
    into.seconds = std::min(into.seconds, run.seconds);
    into.worst_late_ms = std::max(into.worst_late_ms, run.worst_late_ms);
    into.rss_growth = std::max(into.rss_growth, run.rss_growth);
  };
  for (int i = 0; i < runs; ++i) {
    base = std::min(base, xclip_to_xclip(file, expected_sum));
    keep(down, server_to_xclip(data, expected_sum));
    keep(up, xclip_to_server(file, watcher));
  }
  const auto mib_s = [](double s) { return 32.0 / s; };
  fmt::print("xclip -i -> xclip -o       {:7.1f} MiB/s\n", mib_s(base));
  for (const auto& [name, f] : {std::pair{"server -> xclip -o      ", down}, std::pair{"xclip -i -> server read ", up}}) {
    fmt::print("{}   {:7.1f} MiB/s  ({:.2f}x, goal >= 0.7x); main loop late at most {:.1f} ms (goal <= 16); "
               "resident size +{:.1f} MiB (goal < 8)\n",
               name, mib_s(f.seconds), base / f.seconds, f.worst_late_ms, static_cast<double>(f.rss_growth) / (1 << 20));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
