// Desktop client window: time from process start to the window mapped and to `Connected`
// shown (against a stand-in server that completes the handshake and then stays quiet),
// beside a minimal libadwaita window; and the main thread's CPU with ten idle connected
// tabs. Runs on a private Xvfb with GSK_RENDERER=cairo and gl.
//
//   build/bench/client_window_bench [RUNS]     (default 10 runs per figure)

#include <adwaita.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>
#include <ovrin-net/network_thread.hpp>
#include <ovrin-ui/application.hpp>

#include <fake-server/fake_server.hpp>

#include "display_env.hpp"
#include "process.hpp"

namespace {

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---- child modes: each prints "name value" lines on standard output ----

std::uint64_t main_thread_cpu_ns() {
  // Reads the stat file of the task whose id equals the process id, which is the main thread, so
  // other threads' CPU is left out.
  std::ifstream stat("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::vector<std::string> fields;
  // Fields are parsed from after the last ')' because the command name may itself contain spaces
  // or parentheses. The +2 skips ") ", so fields[0] is the state field.
  std::size_t at = text.rfind(')') + 2;
  while (at < text.size()) {
    const auto end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line; 12 and 13 after the name.
  const auto ticks = std::stoull(fields.at(11)) + std::stoull(fields.at(12));
  // Converts clock ticks to nanoseconds. For example, 250 ticks at 100 ticks per second give 2.5e9
  // ns.
  return ticks * 1'000'000'000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

// Prints "map" once the window's surface is mapped on the X server; `close` then closes
// the window at the next idle.
void report_mapped(GtkWidget* window, std::int64_t start, bool close) {
  struct Watch {
    GtkWidget* window;
    std::int64_t start;
    bool close;
  };
  // Prints nanoseconds since the start time the parent passed in. When close is set, the window is
  // destroyed from an idle callback rather than inside the notify handler.
  auto done = [](Watch* w) {
    std::printf("map %lld\n", static_cast<long long>(now_ns() - w->start));
    std::fflush(stdout);
    if (w->close) {
      g_idle_add(+[](gpointer win) -> gboolean {
        gtk_window_destroy(GTK_WINDOW(win));
        return G_SOURCE_REMOVE;
      }, w->window);
    }
  };
  auto* surface = gtk_native_get_surface(GTK_NATIVE(window));
  auto* watch = new Watch{window, start, close};
  // A surface that is already mapped is reported at once, and the watch is freed here because no
  // handler will own it.
  if (gdk_surface_get_mapped(surface)) {
    done(watch);
    delete watch;
    return;
  }
  // A static pointer lets the captureless signal callback below reach done without capturing it.
  static void (*report)(Watch*) = done;
  g_signal_connect_data(surface, "notify::mapped", G_CALLBACK(+[](GdkSurface* s, GParamSpec*, gpointer data) {
                          if (!gdk_surface_get_mapped(s)) return;
                          auto* w = static_cast<Watch*>(data);
                          // Clearing window after the first report turns later mapped
                          // notifications into no-ops.
                          if (w->window == nullptr) return;
                          report(w);
                          w->window = nullptr;
                        }),
                        watch, +[](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
}

// Builds a minimal libadwaita window with a header bar and an empty picture, at the same default
// size as the client. close = true makes it exit right after mapping.
int run_anchor(std::int64_t start) {
  auto* app = adw_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                     auto* window = adw_application_window_new(a);
                     auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
                     gtk_box_append(GTK_BOX(box), adw_header_bar_new());
                     gtk_box_append(GTK_BOX(box), gtk_picture_new());
                     adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), box);
                     gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
                     gtk_window_present(GTK_WINDOW(window));
                     // data points at run_anchor's start parameter, which stays alive for the
                     // whole g_application_run call.
                     report_mapped(window, *static_cast<std::int64_t*>(data), true);
                   }),
                   &start);
  // Passing no arguments keeps GApplication from parsing this process's mode arguments.
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}

int run_ovrin(std::int64_t start, std::vector<std::string> addresses, bool measure_idle) {
  ovrin::net::ignore_sigpipe();
  ovrin::log::init(ovrin::log::Filter{}, false, ovrin::log::Stream::Stdout);
  ovrin::ui::Cli cli;
  cli.connect = std::move(addresses);
  // These are statics because the GLib callbacks below are captureless function pointers and
  // cannot capture locals.
  static std::int64_t origin = start;
  static bool idle = measure_idle;
  return ovrin::ui::run_application(std::move(cli), [](const ovrin::ui::AppPtr& app) {
    report_mapped(app->window, origin, false);
    // Every tab connected: its status is emptied and the status label hidden.
    static std::weak_ptr<ovrin::ui::App> weak;
    weak = app;
    g_timeout_add(1, +[](gpointer) -> gboolean {
      auto a = weak.lock();
      // The poll continues until the App is alive and every tab reports connected. An empty tab
      // list counts as all connected.
      if (!a || !std::all_of(a->tabs.begin(), a->tabs.end(), [](const auto& t) { return t->connected; })) {
        return G_SOURCE_CONTINUE;
      }
      std::printf("connected %lld\n", static_cast<long long>(now_ns() - origin));
      std::fflush(stdout);
      if (!idle) {
        gtk_window_destroy(GTK_WINDOW(a->window));
        return G_SOURCE_REMOVE;
      }
      // Once the strip and the window have redrawn for the new states, ten seconds of
      // idle tabs, measured on the main thread only.
      g_timeout_add(2'000, +[](gpointer) -> gboolean {
        // The static locals are set on the first call of this callback, 2 s after Connected, which
        // becomes the start of the 10 s window.
        static std::uint64_t cpu0 = main_thread_cpu_ns();
        static std::int64_t wall0 = now_ns();
        g_timeout_add(10'000, +[](gpointer) -> gboolean {
          // The share is main-thread CPU time over wall time. For example, 50 ms of CPU in 10 s
          // gives 0.005, which the parent shows as 0.50%.
          const double share =
              static_cast<double>(main_thread_cpu_ns() - cpu0) / static_cast<double>(now_ns() - wall0);
          std::printf("idle_cpu %.5f\n", share);
          std::fflush(stdout);
          if (auto b = weak.lock()) gtk_window_destroy(GTK_WINDOW(b->window));
          return G_SOURCE_REMOVE;
        }, nullptr);
        return G_SOURCE_REMOVE;
      }, nullptr);
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
}

// ---- the parent: runs the children and prints the table ----

struct Figures {
  std::vector<double> map_ms, connected_ms, idle_cpu;
};

// The child is re-run as "self mode start_ns args...". Because CLOCK_MONOTONIC is system-wide, the
// child's elapsed times are measured from the parent's launch moment.
void run_child(const std::string& self, const std::vector<std::string>& args, Figures& into) {
  std::vector<std::string> argv = {self, args[0], std::to_string(now_ns())};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  const auto child = ovrin::ui::testing::spawn_piped_fd(argv, STDOUT_FILENO, false);
  // Reads the child's standard output until EOF, which comes once the child's window is destroyed
  // and it exits.
  const auto out = ovrin::ui::testing::read_to_end(child.read_end);
  ::waitpid(child.pid, nullptr, 0);
  std::istringstream lines(out);
  std::string key;
  double value = 0;
  // Parsing stops at the first line that is not "key number". Nanoseconds become milliseconds, and
  // the CPU share becomes a percentage.
  while (lines >> key >> value) {
    if (key == "map") into.map_ms.push_back(value / 1e6);
    if (key == "connected") into.connected_ms.push_back(value / 1e6);
    if (key == "idle_cpu") into.idle_cpu.push_back(value * 100.0);
  }
}

// Returns the upper middle element for an even count, and 0 for no samples.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes carry the parent's start time as argv[2]; the remaining arguments are server
  // addresses.
  if (argc >= 3 && std::string(argv[1]) == "--anchor") return run_anchor(std::stoll(argv[2]));
  if (argc >= 3 && (std::string(argv[1]) == "--ovrin" || std::string(argv[1]) == "--ovrin-idle")) {
    return run_ovrin(std::stoll(argv[2]), std::vector<std::string>(argv + 3, argv + argc),
                     std::string(argv[1]) == "--ovrin-idle");
  }
  // runs is clamped to at least 1, so a non-numeric argument, which atoi reads as 0, still gives
  // one run.
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string self = "/proc/self/exe";
  // The resolved path is passed to each child, which then runs this same binary in a child mode.
  const std::string exe = std::filesystem::read_symlink(self).string();
  ovrin::ui::testing::DisplayEnv display;
  namespace step = ovrin::testing::step;
  // The handshake, then nothing: the server stays quiet while the client is connected.
  const ovrin::testing::Script quiet{{step::WaitFor{"Hello"}, step::Send{ovrin::testing::hello_ack(), {}},
                                      step::Send{ovrin::testing::stream_config(1920, 1080), {}}}};
  auto address = [](const ovrin::testing::FakeServer& s) { return fmt::format("127.0.0.1:{}", s.port()); };
  // One quiet server is shared by every single-tab run. value() throws if it fails to listen.
  auto server = ovrin::testing::FakeServer::listen(quiet).value();
  // Ten separate servers give each idle tab its own connection.
  std::vector<std::unique_ptr<ovrin::testing::FakeServer>> idle_servers;
  std::vector<std::string> idle_addresses = {"--ovrin-idle"};
  for (int i = 0; i < 10; ++i) {
    idle_servers.push_back(ovrin::testing::FakeServer::listen(quiet).value());
    idle_addresses.push_back(address(*idle_servers.back()));
  }

  fmt::print("{} runs per figure on Xvfb {}; medians in ms\n\n", runs, display.display());
  fmt::print("{:<9} {:>12} {:>10} {:>7} {:>14} {:>18} {:>16}\n", "renderer", "adw map", "ovrin map", "ratio",
             "to Connected", "Connected - adw map", "idle CPU 10 tabs");
  for (const char* renderer : {"cairo", "gl"}) {
    ::setenv("GSK_RENDERER", renderer, 1);
    Figures anchor, ovrin, idle;
    for (int i = 0; i < runs; ++i) {
      // The anchor and the client runs alternate, so drift in the display or system affects both
      // alike.
      run_child(exe, {"--anchor"}, anchor);
      run_child(exe, {"--ovrin", address(*server)}, ovrin);
    }
    // Each renderer gets a single idle measurement of the ten-tab window.
    run_child(exe, idle_addresses, idle);
    const double a = median(anchor.map_ms), m = median(ovrin.map_ms), c = median(ovrin.connected_ms);
    // The ratio guards against an anchor median of 0, which happens when no map line was parsed.
    fmt::print("{:<9} {:>12.1f} {:>10.1f} {:>6.2f}x {:>14.1f} {:>18.1f} {:>15.2f}%\n", renderer, a, m,
               a > 0 ? m / a : 0.0, c, c - a, median(idle.idle_cpu));
  }
  fmt::print("\ngoals: ovrin map <= 1.2x adw map; Connected - adw map <= 150 ms; idle CPU <= 1%\n");
  return 0;
}
