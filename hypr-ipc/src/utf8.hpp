#pragma once
// UTF-8 helpers for what the compositor and the file system hand us: names and replies are
// text, but nothing guarantees their bytes are valid.

#include <string>
#include <string_view>

#include "hypr-ipc/utf8.hpp"

namespace hypr::ipc::detail {

using hypr::ipc::is_valid_utf8;

// Every invalid sequence becomes U+FFFD, so a directory name always yields some text.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Strips leading and trailing Unicode white space (not just ASCII) from valid UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

}  // namespace hypr::ipc::detail
