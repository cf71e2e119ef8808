#pragma once

#include <string_view>

namespace hypr::wl {

// Whether the bytes are well-formed UTF-8 (an environment value that is not counts as unset).
[[nodiscard]] bool is_utf8(std::string_view bytes);

}  // namespace hypr::wl
