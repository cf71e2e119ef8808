#pragma once
// The UTF-8 check for text the compositor's side hands us (replies, names, environment).

#include <string_view>

namespace hypr::ipc {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace hypr::ipc
