// Desktop client picture: the fake server streams a 1080p60 pattern to ovrin's window on a
// private Xvfb; the window's frame clock counts the paints that show a new picture.
// Anchor: a minimal GtkPicture fed the same decoded pictures at 60 Hz. Prints displayed
// frames per second, decoded frames per second and the main thread's CPU per displayed
// frame, for GSK_RENDERER=cairo and gl; then, from each run's trace file, the p50/p95/p99
// of every stage from payload read to the frame clock's after-paint, and the anchor's
// time from a new texture to its paint.
//
//   build/bench/client_paint_bench [SECONDS]     (default 5 s a run)

#include <adwaita.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <ovrin-log/log.hpp>
#include <ovrin-net/network_thread.hpp>
#include <ovrin-sw/cpu_decoder.hpp>
#include <ovrin-trace/report.hpp>
#include <ovrin-trace/stamp.hpp>
#include <ovrin-ui/application.hpp>

#include <fake-server/fake_server.hpp>

#include "display_env.hpp"
#include "process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU time of the calling thread, in milliseconds. The difference between two
// readings on the GTK thread is that thread's CPU over the counted span.
double thread_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Counts the frame clock's paints that show a picture other than the last one painted,
// from the first such paint for `seconds`, then prints "displayed N cpu_ms C" and closes
// the window. `current` names the picture shown now; `painted` runs at each such paint.
struct PaintCounter {
  GtkWidget* window;
  std::function<const void*()> current;
  double seconds;
  std::function<void()> painted;
  // Compared by address only; it is never dereferenced.
  const void* last = nullptr;
  // Includes the first new picture, which only starts the clock. The printed figure is therefore
  // displayed - 1.
  int displayed = 0;
  Clock::time_point first{};
  double cpu0 = 0;
  // Once set, later paints are ignored, so the line is printed and the window destroyed only once.
  bool done = false;
};

// Hooks after-paint on the window's frame clock, which exists only for a realized window. A paint
// is skipped when counting is done, nothing is shown, or the same picture is still shown. The
// first new picture records the start time and thread CPU. At 60 new pictures a second with
// seconds = 5, about 300 more are counted before the line is printed.
void count_paints(PaintCounter* counter) {
  auto* clock = gtk_widget_get_frame_clock(counter->window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     auto* c = static_cast<PaintCounter*>(data);
                     const void* shown = c->current();
                     if (c->done || shown == nullptr || shown == c->last) return;
                     c->last = shown;
                     if (c->painted) c->painted();
                     if (c->displayed++ == 0) {
                       c->first = Clock::now();
                       c->cpu0 = thread_cpu_ms();
                       return;
                     }
                     // Counting goes on until `seconds` have passed since the first counted paint.
                     if (Clock::now() - c->first < std::chrono::duration<double>(c->seconds)) return;
                     c->done = true;
                     // This exact text is what run_child's sscanf pattern matches in the parent.
                     std::printf("displayed %d cpu_ms %.1f seconds %.3f\n", c->displayed - 1,
                                 thread_cpu_ms() - c->cpu0,
                                 std::chrono::duration<double>(Clock::now() - c->first).count());
                     std::fflush(stdout);
                     // Closing the window is what lets the child's application return, so its
                     // output ends and the parent's read finishes.
                     gtk_window_destroy(GTK_WINDOW(c->window));
                   }),
                   counter);
}

// Attaches the counter now if the window is already realized, otherwise on its realize signal.
// Both callers allocate the counter with new, so it outlives these callbacks.
void count_when_realized(PaintCounter* counter) {
  if (gtk_widget_get_realized(counter->window)) {
    count_paints(counter);
    return;
  }
  g_signal_connect_swapped(counter->window, "realize", G_CALLBACK(+[](gpointer data) {
                             count_paints(static_cast<PaintCounter*>(data));
                           }),
                           counter);
}

// Child mode: the real client connects to `address`. A new texture on the active tab counts as a
// new picture.
int run_ovrin(double seconds, std::string address) {
  ovrin::net::ignore_sigpipe();
  ovrin::log::init(ovrin::log::Filter{}, false, ovrin::log::Stream::Stdout);
  ovrin::ui::Cli cli;
  cli.connect = {std::move(address)};
  // The setup callback captures nothing, so the duration reaches it through this static, which is
  // set on the process's only call.
  static double run_seconds = seconds;
  return ovrin::ui::run_application(std::move(cli), [](const ovrin::ui::AppPtr& app) {
    const std::weak_ptr<ovrin::ui::App> weak = app;
    // A weak reference, so the counter does not keep the app alive. It yields null once the app is
    // gone or has no active tab, and the paint handler skips those paints.
    auto* counter = new PaintCounter{app->window, [weak]() -> const void* {
                                       auto a = weak.lock();
                                       return a && a->active_tab ? a->active_tab->texture.get() : nullptr;
                                     },
                                     run_seconds, {}};
    count_when_realized(counter);
  });
}

// The decoded pictures; each tick wraps one in a new texture, as the client does, so no
// renderer reuses an upload.
std::vector<GBytes*> pictures;
// Anchor-mode state, read by the timer and the counter, which capture nothing.
std::uint32_t picture_width = 0, picture_height = 0;
double anchor_seconds = 0;
// Shared tick number: the timer stamps TextureImported with it, and the counter's paint hook
// stamps Painted with the same value, so the trace can pair the two.
std::uint64_t anchor_shown = 0;  // the tick whose picture the anchor shows

// Builds a window like the client's, with a header bar over a shrinkable picture. A 16 ms timer
// puts the next decoded picture on screen as a fresh texture, and a PaintCounter counts the paints
// that show a new paintable.
void activate_anchor(GtkApplication* a, gpointer) {
  auto* window = adw_application_window_new(a);
  auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  auto* picture = gtk_picture_new();
  gtk_widget_set_vexpand(picture, TRUE);
  gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
  gtk_box_append(GTK_BOX(box), adw_header_bar_new());
  gtk_box_append(GTK_BOX(box), picture);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), box);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
  // The timer holds the picture, so a tick after the window closed touches nothing freed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 16,
      +[](gpointer p) -> gboolean {
        // Cycles through the decoded pictures. With 30 pictures, tick 31 shows picture 0 again,
        // but in a new texture, so it still counts as new.
        static std::size_t next = 0;
        auto* texture = gdk_memory_texture_new(static_cast<int>(picture_width), static_cast<int>(picture_height),
                                               GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, pictures[next++ % pictures.size()],
                                               picture_width * 4);
        gtk_picture_set_paintable(GTK_PICTURE(p), GDK_PAINTABLE(texture));
        // The picture holds its own reference to the paintable, so the timer's reference is
        // dropped at once.
        g_object_unref(texture);
        ovrin::trace::stamp(ovrin::trace::Stage::TextureImported, ++anchor_shown);
        return G_SOURCE_CONTINUE;
      },
      g_object_ref(picture), g_object_unref);
  auto* counter = new PaintCounter{
      window, [picture]() -> const void* { return gtk_picture_get_paintable(GTK_PICTURE(picture)); },
      anchor_seconds, [] { ovrin::trace::stamp(ovrin::trace::Stage::Painted, anchor_shown); }};
  gtk_window_present(GTK_WINDOW(window));
  count_when_realized(counter);
}

// The anchor: the pictures of `stream` (one access unit a line of hex would be slow, so
// the file holds 4-byte lengths and the units), decoded up front, shown at 60 Hz.
int run_anchor(double seconds, const std::string& stream, std::uint32_t width, std::uint32_t height) {
  picture_width = width;
  picture_height = height;
  {
    // Each unit is stored as a 4-byte length in host byte order, exactly as the parent writes it,
    // followed by the unit's bytes. Reading stops at the first length that cannot be read whole.
    std::ifstream in(stream, std::ios::binary);
    // A single-stream decoder; value() throws if it cannot be made.
    auto decoder = ovrin::sw::new_cpu_decoder(false, width, height).value();
    std::uint32_t size = 0;
    while (in.read(reinterpret_cast<char*>(&size), 4)) {
      std::vector<std::uint8_t> unit(size);
      in.read(reinterpret_cast<char*>(unit.data()), size);
      // Units that decode to no picture are skipped, so pictures may hold fewer entries than the
      // file has units.
      if (auto picture = ovrin::sw::decode_cpu_frame(decoder, unit, std::nullopt).value()) {
        pictures.push_back(g_bytes_new(picture->data.data(), picture->data.size()));
      }
    }
  }
  anchor_seconds = seconds;
  // No application id and no command-line arguments; the run lasts until the counter destroys the
  // window.
  auto* app = adw_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(&activate_anchor), nullptr);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}

// Figures parsed from a child's output. They stay zero if the child printed no matching line.
struct Run {
  int displayed = 0;
  double cpu_ms = 0;
  double seconds = 0;
};

// Reads the child's stdout to its end, then reaps the child. Every line is tried against the
// pattern: the client's log lines also arrive on stdout, fail at the first literal and leave the
// fields alone, so the counter's line sets them.
Run run_child(const std::vector<std::string>& argv) {
  const auto child = ovrin::ui::testing::spawn_piped_fd(argv, STDOUT_FILENO, false);
  const auto out = ovrin::ui::testing::read_to_end(child.read_end);
  ::waitpid(child.pid, nullptr, 0);
  Run run;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::sscanf(line.c_str(), "displayed %d cpu_ms %lf seconds %lf", &run.displayed, &run.cpu_ms, &run.seconds);
  }
  return run;
}

// The process id, renderer and role make each run's trace file distinct.
std::string trace_path(const char* renderer, const char* who) {
  return (std::filesystem::temp_directory_path() / fmt::format("paint-bench-{}-{}-{}.trace", ::getpid(), renderer, who))
      .string();
}

// The file is removed after reading. A failed read prints the error and gives empty frame times.
ovrin::trace::FrameTimes read_frame_times(const std::string& path) {
  auto trace = ovrin::trace::read_trace(path);
  std::filesystem::remove(path);
  if (!trace) {
    fmt::print(stderr, "trace: {}\n", trace.error());
    return {};
  }
  return ovrin::trace::frame_times(trace->stamps);
}

// The window's stages, then the goals' sum next to the whole road.
std::string stage_report(const char* renderer, const std::string& ovrin_trace, const std::string& anchor_trace) {
  using ovrin::trace::Stage;
  // Only spans from received to decoded and from received to painted are taken from the client's
  // trace. The anchor contributes its imported → painted span.
  const auto frames = read_frame_times(ovrin_trace);
  const auto anchor = ovrin::trace::span_percentiles(read_frame_times(anchor_trace),
                                                     {Stage::TextureImported, Stage::Painted});
  const auto decode = ovrin::trace::span_percentiles(frames, {Stage::Received, Stage::Decoded});
  const auto road = ovrin::trace::span_percentiles(frames, {Stage::Received, Stage::Painted});
  // The budget adds decode p95, 8 ms, 16.7 ms (one 60 Hz period) and the anchor's p95. For
  // example, decode 5 ms and anchor 3 ms give 32.7 ms.
  return fmt::format("\n{}: latency by stage (ms)\n{}{:<40} {:>8.1f} {:>8.1f} {:>8.1f} {:>7}\n"
                     "received → painted p95 {:.1f} ms against decode p95 + 8 + 16.7 + anchor p95 = {:.1f} ms\n",
                     renderer, ovrin::trace::stage_table(frames), "anchor: imported → painted", anchor.p50, anchor.p95,
                     anchor.p99, anchor.frames, road.p95, decode.p95 + 8.0 + 16.7 + anchor.p95);
}

}  // namespace

// Two child modes are chosen by the first argument; anything else is the parent.
int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--ovrin") return run_ovrin(std::stod(argv[2]), argv[3]);
  if (argc >= 6 && std::string(argv[1]) == "--anchor") {
    return run_anchor(std::stod(argv[2]), argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])),
                      static_cast<std::uint32_t>(std::stoul(argv[5])));
  }
  const double seconds = argc >= 2 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  // The parent re-runs its own executable, so each measured window gets a fresh process with its
  // own renderer and trace file.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ovrin::ui::testing::DisplayEnv display;
  namespace step = ovrin::testing::step;
  constexpr std::uint32_t width = 1920, height = 1080, fps = 60;
  step::Video video;
  video.width = width;
  video.height = height;
  video.fps = fps;
  // Enough for the run and the start-up before the first picture.
  video.count = static_cast<std::uint32_t>((seconds + 3) * fps);
  // Waits for the client's Hello, answers it, sends the stream configuration and the video, then
  // stalls with the connection held open.
  const ovrin::testing::Script script{{step::WaitFor{"Hello"}, step::Send{ovrin::testing::hello_ack(), {}},
                                       step::Send{ovrin::testing::stream_config(width, height), {}}, video,
                                       step::Stall{}}};
  const auto stream = std::filesystem::temp_directory_path() / fmt::format("paint-bench-{}.h264", ::getpid());

  fmt::print("{:.0f} s a run, {}x{} at {} fps on Xvfb {}\n\n", seconds, width, height, fps, display.display());
  fmt::print("{:<9} {:>13} {:>13} {:>10} {:>15} {:>15} {:>12}\n", "renderer", "ovrin fps", "anchor fps", "ratio",
             "ovrin CPU/frame", "anchor CPU/frame", "decoded fps");
  std::string stage_figures;
  // The environment variables are set before each spawn, so both children of a renderer inherit
  // the same settings.
  for (const char* renderer : {"cairo", "gl"}) {
    ::setenv("GSK_RENDERER", renderer, 1);
    // A fresh server per renderer, so records and sent frames come from that renderer's run only.
    auto server = ovrin::testing::FakeServer::listen(script).value();
    const auto ovrin_trace = trace_path(renderer, "ovrin");
    ::setenv("OVRIN_TRACE_FILE", ovrin_trace.c_str(), 1);
    const auto ovrin_run = run_child({exe, "--ovrin", fmt::format("{}", seconds), fmt::format("127.0.0.1:{}", server->port())});
    const auto records = server->records();
    std::vector<std::uint64_t> acks;
    for (const auto& r : records) {
      if (std::holds_alternative<ovrin::proto::ClientMsg::FrameAck>(r.msg)) acks.push_back(r.at_ms);
    }
    // Rate from FrameAck arrival times: n acks span n-1 intervals. For example, 301 acks over 5000
    // ms give 60 fps.
    const double decoded_fps =
        acks.size() > 1 ? 1000.0 * static_cast<double>(acks.size() - 1) / static_cast<double>(acks.back() - acks.front())
                        : 0.0;
    {
      // The first 30 main-stream units the server sent are written as length-prefixed records for
      // the anchor child to decode.
      std::ofstream out(stream, std::ios::binary);
      const auto frames = server->sent_frames();
      for (std::size_t i = 0; i < frames.size() && i < 30; ++i) {
        const auto size = static_cast<std::uint32_t>(frames[i].main.size());
        out.write(reinterpret_cast<const char*>(&size), 4);
        out.write(reinterpret_cast<const char*>(frames[i].main.data()), size);
      }
    }
    const auto anchor_trace = trace_path(renderer, "anchor");
    ::setenv("OVRIN_TRACE_FILE", anchor_trace.c_str(), 1);
    const auto anchor_run = run_child({exe, "--anchor", fmt::format("{}", seconds), stream.string(),
                                       std::to_string(width), std::to_string(height)});
    ::unsetenv("OVRIN_TRACE_FILE");
    stage_figures += stage_report(renderer, ovrin_trace, anchor_trace);
    // Zero when the child printed no figures, which keeps the ratio column at zero instead of
    // dividing by zero.
    auto rate = [](const Run& r) { return r.seconds > 0 ? r.displayed / r.seconds : 0.0; };
    auto per_frame = [](const Run& r) { return r.displayed > 0 ? r.cpu_ms / r.displayed : 0.0; };
    fmt::print("{:<9} {:>13.1f} {:>13.1f} {:>9.2f}x {:>12.2f} ms {:>13.2f} ms {:>12.1f}\n", renderer, rate(ovrin_run),
               rate(anchor_run), rate(anchor_run) > 0 ? rate(ovrin_run) / rate(anchor_run) : 0.0, per_frame(ovrin_run),
               per_frame(anchor_run), decoded_fps);
  }
  // The stream file is rewritten for each renderer and removed only after both runs.
  std::filesystem::remove(stream);
  fmt::print("\ngoals: ovrin fps >= 0.95x the anchor's; ovrin CPU per frame <= the anchor's + 0.3 ms\n");
  fmt::print("{}", stage_figures);
  fmt::print("\ngoals: decoded → polled p50 <= 4.5 ms, p99 <= 8.5 ms; polled → imported p99 <= 0.5 ms;\n"
             "       received → painted p95 <= decode p95 + 8 + 16.7 ms + the anchor's imported → painted p95\n");
  return 0;
}
