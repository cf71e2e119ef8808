// ovrin-net-driver: one connection attempt of the client session without a window; each
// event is printed as a line.
//   ovrin-net-driver --connect 127.0.0.1:7000
//   ovrin-net-driver --ssh user@host --server ovrin-server --server-arg --output --server-arg auto
//   ovrin-net-driver --connect 127.0.0.1:7000 --zoom 2 --hold 1
// Each picture is printed with its size ("Picture 1920x1080"). --hold N keeps the newest N
// pictures like a slow window. Ctrl-C ends the attempt (it then prints Disconnected). What
// the server wrote into a text (an error, a MIME type) is printed with its control
// characters escaped.
// Exits 0 after Disconnected, 1 after any other end, 2 on a command-line error (printed
// with the usage line on stderr).

#include <signal.h>

#include <cstdio>
#include <deque>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <ovrin-cli/cli.hpp>
#include <ovrin-log/escape.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-net/network_thread.hpp>
#include <ovrin-vk/decode_pipeline.hpp>
#include <ovrin-sw/video_tier.hpp>

namespace {

using ovrin::log::escape_controls;
using ovrin::net::UiEvent;

constexpr const char* kVersion = "0.5.0";
constexpr const char* kUsage = "ovrin-net-driver [OPTIONS]";

struct Printer {
  // Returns the exit code once the attempt's last event was printed.
  std::optional<int> operator()(const UiEvent::Connected& e) const {
    fmt::print("Connected {} {}x{} fps_cap={} headless={}\n", e.label, e.view_width, e.view_height, e.fps_cap,
               e.headless);
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::Stats& e) const {
    fmt::print("Stats {} fps={:.1f} mbps={:.2f} decode_ms={:.2f}\n", e.label, e.fps, e.mbps, e.decode_ms);
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::CursorShape& e) const {
    if (auto picture = e.slot->take()) {
      fmt::print("CursorShape {}x{} bytes={}\n", picture->width, picture->height, picture->argb.size());
    }
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::RemoteOffer& e) const {
    fmt::print("RemoteOffer serial={}\n", e.serial);
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::LocalRequest& e) const {
    fmt::print("LocalRequest {}\n", escape_controls(e.mime_type));
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::Transfer& e) const {
    fmt::print("Transfer {}\n", e.id);
    return std::nullopt;
  }
  std::optional<int> operator()(const UiEvent::ConnectionFailed& e) const {
    fmt::print("ConnectionFailed {}\n", escape_controls(e.text));
    return 1;
  }
  std::optional<int> operator()(const UiEvent::Incompatible& e) const {
    fmt::print("Incompatible {}\n", escape_controls(e.reason));
    return 1;
  }
  std::optional<int> operator()(const UiEvent::EndedByHost& e) const {
    fmt::print("EndedByHost {}\n", escape_controls(e.text));
    return 1;
  }
  std::optional<int> operator()(const UiEvent::Disconnected&) const {
    fmt::print("Disconnected\n");
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ovrin::net::ignore_sigpipe();
  ovrin::log::init_from_env();

  CLI::App app{"Runs one connection attempt of the ovrin client session and prints its events", "ovrin-net-driver"};
  app.set_version_flag("-V,--version", fmt::format("ovrin-net-driver {}", kVersion));
  std::string connect;
  std::string ssh;
  std::string server = "ovrin-server";
  std::vector<std::string> server_args;
  std::vector<std::string> ssh_args;
  std::string video;
  std::string keymap_file;
  int zoom = 1;
  std::size_t hold = 0;
  auto* connect_opt = app.add_option("--connect", connect, "A development server's HOST:PORT");
  auto* ssh_opt = app.add_option("--ssh", ssh, "Start the server through ssh at this destination");
  connect_opt->excludes(ssh_opt);
  app.add_option("--server", server, "The remote server program")->capture_default_str();
  auto* server_arg_opt =
      app.add_option("--server-arg", server_args, "An argument for the server (after --stdio)")->allow_extra_args(false);
  auto* ssh_arg_opt =
      app.add_option("--ssh-arg", ssh_args, "An argument for ssh (before the destination)")->allow_extra_args(false);
  auto* video_opt = ovrin::cli::add_video_option(app, video);
  app.add_option("--keymap", keymap_file, "Publish this XKB keymap file as the local keymap");
  app.add_option("--zoom", zoom, "Ask for this integer output zoom once connected")->check(CLI::Range(0, 64));
  app.add_option("--hold", hold, "Keep the newest N pictures, like a slow window");

  ovrin::cli::use_help_layout(app);
  // Every option at most once, flags included; only --server-arg and --ssh-arg repeat.
  ovrin::cli::once_each(app);
  server_arg_opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  ssh_arg_opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  if (auto status = ovrin::cli::parse(app, argc, argv, kUsage)) return *status;
  if (connect_opt->count() == 0 && ssh_opt->count() == 0) {
    return ovrin::cli::exit_status(app, CLI::RequiredError("--connect or --ssh"), kUsage);
  }

  ovrin::net::KeymapPublisher keymap;
  if (!keymap_file.empty()) {
    std::ifstream in(keymap_file);
    std::stringstream text;
    text << in.rdbuf();
    keymap.publish(text.str());
  }

  // Signals are taken by sigtimedwait below, so block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto channels = ovrin::net::make_tab_channels();
  ovrin::net::ConnectTarget target = ovrin::net::TcpAddress{connect};
  if (ssh_opt->count() > 0) target = ovrin::transport::SshTarget{ssh, server, server_args, ssh_args};
  ovrin::net::AttemptCancel cancel;
  const auto tier = ovrin::sw::resolve_video_tier(ovrin::cli::given(*video_opt, video));
  ovrin::net::start_network_thread(ovrin::net::NetworkThreadArgs{
      std::move(channels.frames.sender), std::move(channels.events.sender), std::move(target),
      std::move(channels.commands.receiver), keymap.subscribe(), tier, cancel, std::nullopt});
  // Dropping the command sender would end the session; keep it for the attempt's life.
  auto commands = std::move(channels.commands.sender);

  std::deque<ovrin::net::FrameItem> held;
  const timespec tick{0, 8'000'000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) cancel.fire();
    while (auto item = channels.frames.receiver.try_recv()) {
      if (const auto* gpu = std::get_if<ovrin::net::DecodedFrame::Gpu>(&item->frame)) {
        fmt::print("Picture {}x{}\n", (*gpu)->width, (*gpu)->height);
      } else {
        const auto& picture = std::get<ovrin::net::DecodedFrame::Cpu>(item->frame);
        fmt::print("Picture {}x{}\n", picture.width(), picture.height());
      }
      held.push_back(std::move(*item));
      while (held.size() > hold) held.pop_front();
    }
    while (auto event = channels.events.receiver.try_recv()) {
      if (std::holds_alternative<UiEvent::Connected>(*event) && zoom != 1) {
        (void)commands.send(ovrin::net::UiCommand::Zoom{zoom});
      }
      const auto code = std::visit(Printer{}, static_cast<const ovrin::net::UiEvent::variant&>(*event));
      std::fflush(stdout);
      if (code) return *code;
    }
  }
}
