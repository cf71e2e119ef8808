/*
 * Reports a broken precondition with its message and call site on stderr, then ends the process
 * without returning.
 */
#include "ovrin-proto/precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace ovrin::proto {

void precondition_failed(std::string_view message, CallSite where) noexcept {
  // %.*s prints exactly message.size() bytes, because a string_view need not end in a null.
  std::fprintf(stderr, "programming error: %.*s (%s:%u, %s)\n", static_cast<int>(message.size()),
               message.data(), where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ovrin::proto
