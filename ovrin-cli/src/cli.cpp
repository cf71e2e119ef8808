#include "ovrin-cli/cli.hpp"

#include <utility>

namespace ovrin::cli {

void once_each(CLI::App& app) {
  for (auto* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  for (auto* sub : app.get_subcommands({})) once_each(*sub);
}

int exit_status(const CLI::App& app, const CLI::Error& error, std::string_view usage, std::ostream& out,
                std::ostream& err) {
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    (void)app.exit(error, out, err);
    return 0;
  }
  err << "error: " << error.what() << "\n\nUsage: " << usage << "\n\nFor more information, try '--help'.\n";
  return kUsageStatus;
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv, std::string_view usage) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return exit_status(app, e, usage);
  }
  return std::nullopt;
}

std::optional<std::string> given(const CLI::Option& option, std::string& value) {
  if (option.count() == 0) return std::nullopt;
  return std::move(value);
}

CLI::Option* add_video_option(CLI::App& app, std::string& value) {
  return app
      .add_option("--video", value,
                  "Video pipeline: `gpu` (Vulkan compute + VA-API, falling back to the CPU when unavailable) "
                  "or `cpu` (force OpenH264 on the CPU). Overrides the OVRIN_VIDEO environment variable")
      ->type_name("VIDEO")
      ->check(CLI::IsMember({"gpu", "cpu"}));
}

}  // namespace ovrin::cli
