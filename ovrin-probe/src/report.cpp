#include "report.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace ovrin::probe {

void report_result(bool ok, std::string_view name) { fmt::print(stdout, "{} {}\n", ok ? "PASS" : "FAIL", name); }

}  // namespace ovrin::probe
