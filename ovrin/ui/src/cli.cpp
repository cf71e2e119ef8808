/*
 * Parses the client's command line into a Cli, or into the exit status that parsing calls for.
 * Options bind straight to Cli fields where they can. The host, output and video values are read
 * into locals instead and handed to `given` together with their option after parsing.
 */
#include "ovrin-ui/cli.hpp"

#include <ovrin-cli/cli.hpp>

namespace ovrin::ui {

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Remote-desktop a Hyprland session over ssh", "ovrin"};
  app.set_version_flag("-V,--version", std::string("ovrin ") + client_version);

  Cli cli;
  std::string host, output, video;

  auto* host_opt =
      app.add_option("HOST", host,
                     "`user@host` to ssh to and spawn ovrin-server. Without it the window opens with a tab for "
                     "each machine connected to before, or with the address bar focused when there are none")
          ->type_name("HOST");
  app.add_flag("--no-clipboard", cli.no_clipboard, "Disable clipboard sharing in both directions for every tab");
  auto* connect_opt =
      app.add_option("--connect", cli.connect,
                     "Dev: connect directly to a `ovrin-server --listen` address. Repeat it to open a tab for each")
          ->type_name("CONNECT");
  app.add_option("--server-bin", cli.server_bin, "Remote ovrin-server path")
      ->type_name("SERVER_BIN")
      ->capture_default_str();
  auto* headless = app.add_flag("--headless", cli.headless,
                                "Create a private headless output on the remote, sized and scaled to this window, "
                                "instead of mirroring the remote's focused screen");
  app.add_flag("--show-local-pointer", cli.show_local_pointer,
               "Keep the local pointer visible on a headless screen. It moves with no delay, and the remote "
               "pointer drawn into the picture trails it");
  auto* output_opt =
      app.add_option("--output", output, "Mirror the named remote output (e.g. `DP-1`) instead of the focused one")
          ->type_name("OUTPUT");
  app.add_option("--release-hotkey", cli.release_hotkey,
                 "Hotkey that releases captured shortcuts and hands the keyboard back to the local compositor. "
                 "Forms: a chord like `shift+escape`, `ctrl+alt+q` or `super+escape`; `double-<key>` for a "
                 "double-tap (e.g. `double-escape`); or `none` to disable. The screen recaptures when you click "
                 "it again")
      ->type_name("RELEASE_HOTKEY")
      ->capture_default_str();
  auto* video_opt = ovrin::cli::add_video_option(app, video);
  // Mirroring a named output and creating a private headless one cannot be combined, so giving
  // both --output and --headless is a parse error.
  output_opt->excludes(headless);

  ovrin::cli::use_help_layout(app);
  // Every argument at most once, flags included; only --connect repeats.
  ovrin::cli::once_each(app);
  // Set after once_each so that --connect alone repeats: every occurrence is kept, each takes
  // exactly one value, and no further words after it are swallowed into it.
  connect_opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->expected(1)->allow_extra_args(false);

  // When parsing yields a status (help, version or an error already reported), the caller exits
  // with it instead of opening a window.
  if (auto status = ovrin::cli::parse(app, argc, argv, "ovrin [OPTIONS] [HOST]")) return CliExit{*status};
  cli.host = ovrin::cli::given(*host_opt, host);
  cli.output = ovrin::cli::given(*output_opt, output);
  cli.video = ovrin::cli::given(*video_opt, video);
  return cli;
}

}  // namespace ovrin::ui
