/*
 * Prints one PASS or FAIL line on standard output, with control characters in the name escaped.
 */
#include "report.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <ovrin-log/escape.hpp>

namespace ovrin::probe {

void report_result(bool ok, std::string_view name) {
  fmt::print(stdout, "{} {}\n", ok ? "PASS" : "FAIL", ovrin::log::escape_controls(name));
}

}  // namespace ovrin::probe
