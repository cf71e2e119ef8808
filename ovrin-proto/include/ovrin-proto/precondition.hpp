#pragma once
// Checked preconditions for programming errors.
//
// A broken precondition means a caller inside this program is wrong (an odd picture size
// handed to the Dual420 split, a buffer shorter than its rows). Nothing sensible can be
// returned, so the program prints the message with the call site and aborts.

#include <source_location>
#include <string_view>

namespace ovrin::proto {

// The call site. clang 14 (the fuzz build's compiler) has no std::source_location, so
// there the same three facts come from the builtins it does have.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
    return CallSite{file, line, function};
  }
  [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
  [[nodiscard]] constexpr unsigned line() const noexcept { return line_; }
  [[nodiscard]] constexpr const char* function_name() const noexcept { return function_; }

  const char* file_;
  unsigned line_;
  const char* function_;
};
#endif

[[noreturn]] void precondition_failed(std::string_view message, CallSite where) noexcept;

// Stops the program with `message` when `ok` is false.
inline void require(bool ok, std::string_view message, CallSite where = CallSite::current()) noexcept {
  if (!ok) [[unlikely]] {
    precondition_failed(message, where);
  }
}

}  // namespace ovrin::proto
