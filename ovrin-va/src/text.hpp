#pragma once
// Text coming out of libva and drivers: bytes of unknown encoding.

#include <string>
#include <string_view>

namespace ovrin::va {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD. A null pointer is "".
[[nodiscard]] std::string lossy_utf8(const char* bytes);

// The text without trailing Unicode White_Space.
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text);

}  // namespace ovrin::va
