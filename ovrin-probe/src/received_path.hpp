#pragma once
// Where a received clipboard file goes: its relative path as the peer offered it, checked,
// below the directory the user chose.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <ovrin-proto/wire_types.hpp>
#include <tl/expected.hpp>

namespace ovrin::probe {

// The offered path with empty and "." pieces dropped, joined by single "/"; nothing when
// it is empty, holds a NUL, is absolute, begins with ".", holds a ".." piece or leaves no
// piece ("a//b/./c/" gives "a/b/c").
[[nodiscard]] std::optional<std::string> sanitize_relative_path(std::string_view text);

// `dir` joined with the entry's sanitised path; "unsafe path" when the path is refused.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> join_received_path(
    const std::filesystem::path& dir, const ovrin::proto::ClipboardFile& entry);

}  // namespace ovrin::probe
