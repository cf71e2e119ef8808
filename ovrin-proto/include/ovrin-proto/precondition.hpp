#pragma once
// Checked preconditions for programming errors.
//
// A broken precondition means a caller inside this program is wrong (an odd picture size
// handed to the Dual420 split, a buffer shorter than its rows). Nothing sensible can be
// returned, so the program prints the message with the call site and aborts.

#include <source_location>
#include <string_view>

namespace ovrin::proto {

[[noreturn]] void precondition_failed(std::string_view message, std::source_location where) noexcept;

// Stops the program with `message` when `ok` is false.
inline void require(bool ok, std::string_view message,
                    std::source_location where = std::source_location::current()) noexcept {
  if (!ok) [[unlikely]] {
    precondition_failed(message, where);
  }
}

}  // namespace ovrin::proto
