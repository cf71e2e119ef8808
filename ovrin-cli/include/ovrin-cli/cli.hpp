#pragma once
// The command-line conventions of the programs, on CLI11: every option at most once, help
// and version on stdout ending with status 0, and any error on stderr as
//
//   error: <what went wrong>
//
//   Usage: <usage line>
//
//   For more information, try '--help'.
//
// ending with status 2.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace ovrin::cli {

inline constexpr int kUsageStatus = 2;

// Makes every option of `app` and of its subcommands, flags included, refuse a second
// occurrence. An option that may repeat sets its own policy afterwards.
void once_each(CLI::App& app);

// Makes the help of `app` and of its subcommands list each positional in the form of the
// usage line: `NAME` when it is required, `[NAME]` when it may be left out, `[NAME...]`
// when it takes any number of values (in place of CLI11's `NAME TYPE`).
void use_help_layout(CLI::App& app);

// The status a command line ends with when it did not parse into a run, after printing
// what `error` calls for: help or version (CLI11 raises them as errors of status 0) to
// `out`, anything else to `err` with the `usage` line.
[[nodiscard]] int exit_status(const CLI::App& app, const CLI::Error& error, std::string_view usage,
                              std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Parses the command line; the status to end with when the program is not to run.
[[nodiscard]] std::optional<int> parse(CLI::App& app, int argc, const char* const* argv, std::string_view usage);

// The `--video gpu|cpu` option the client and the server share, into `value`.
CLI::Option* add_video_option(CLI::App& app, std::string& value);

// `value`, moved out, when `option` was given on the command line.
[[nodiscard]] std::optional<std::string> given(const CLI::Option& option, std::string& value);

}  // namespace ovrin::cli
