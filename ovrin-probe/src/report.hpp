#pragma once
// The probe's report on standard output: result lines ("PASS name" or "FAIL name") and
// information lines that begin with two blanks. Log events go to standard error instead.

#include <string_view>

namespace ovrin::probe {

// Writes "PASS {name}\n" or "FAIL {name}\n", control characters in the name escaped.
// Nothing is counted: a check decides its own success separately.
void report_result(bool ok, std::string_view name);

}  // namespace ovrin::probe
