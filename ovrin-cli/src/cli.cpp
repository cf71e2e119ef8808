/*
 * Implements the shared command-line conventions on top of CLI11. once_each and use_help_layout
 * walk an app and its subcommands recursively, so they cover only the options and subcommands that
 * exist when they are called. parse runs CLI11 and hands any ParseError to exit_status.
 * exit_status prints help and version to the output stream with status 0, and any other error to
 * the error stream with the usage line and status 2.
 */
#include "ovrin-cli/cli.hpp"

#include <memory>
#include <string>
#include <utility>

namespace ovrin::cli {

void once_each(CLI::App& app) {
  // Throw makes a second occurrence an error such as "--name: At Most 1 required but received 2",
  // where CLI11 would otherwise keep one of the values.
  for (auto* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // An empty filter returns every subcommand; deeper levels are reached through the recursion.
  for (auto* sub : app.get_subcommands({})) once_each(*sub);
}

namespace {

// Lists each positional under the same form the usage line gives it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* option) const override { return usage_form(*option); }
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    return is_positional ? usage_form(*option) : CLI::Formatter::make_option_name(option, is_positional);
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    // The form already says everything about a positional's value.
    if (option->get_positional() && !option->nonpositional()) return {};
    return CLI::Formatter::make_option_opts(option);
  }

 private:
  static std::string usage_form(const CLI::Option& option) {
    auto form = option.get_name(true, false);
    // A value count at or above CLI11's vector size marks a positional that takes any number of
    // values and shows as NAME...; a fixed count above one shows that count, so two values give
    // NAME(2x).
    if (option.get_expected_max() >= CLI::detail::expected_max_vector_size) {
      form += "...";
    } else if (option.get_expected_max() > 1) {
      form += "(" + std::to_string(option.get_expected()) + "x)";
    }
    // Optional positionals are bracketed, so an optional vector EXTRA becomes [EXTRA...].
    return option.get_required() ? form : "[" + form + "]";
  }
};

}  // namespace

void use_help_layout(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  for (auto* sub : app.get_subcommands({})) use_help_layout(*sub);
}

int exit_status(const CLI::App& app, const CLI::Error& error, std::string_view usage, std::ostream& out,
                std::ostream& err) {
  // CLI11 raises help and version as errors with a Success code; app.exit prints them to out, and
  // its return value is dropped.
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    (void)app.exit(error, out, err);
    return 0;
  }
  // Only error.what() is used, so the layout is fixed here and the usage text is the caller's, not
  // CLI11's.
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
  // The check is on count(), not on the value, so an option given as an empty string still yields
  // "" and is told apart from one that was never given.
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
