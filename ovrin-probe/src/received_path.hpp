#pragma once
// Where a received clipboard file goes: its relative path as the peer offered it, checked,
// below the directory the user chose, reached without following any link.

#include <filesystem>
#include <string>

#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <tl/expected.hpp>

#include "error.hpp"

namespace ovrin::probe {

inline constexpr const char* kUnsafePath = "unsafe path";

// `dir` joined with the entry's sanitised path; "unsafe path" when the path is refused.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> join_received_path(
    const std::filesystem::path& dir, const ovrin::proto::ClipboardFile& entry);

// The directory a pasted file list is written into. Every entry is reached one component
// at a time from the directory's own descriptor, creating missing directories on the way;
// a component or file that is a symbolic link is "unsafe path", so a name the peer chose
// never leads outside the directory.
class ReceiveDir {
 public:
  // Opens the directory, creating it and its parents when missing.
  [[nodiscard]] static ProbeResult<ReceiveDir> open(const std::filesystem::path& dir);

  // Creates the entry as a directory, with its missing parents (0777 before the mask).
  [[nodiscard]] ProbeResult<void> make_dir(const ovrin::proto::ClipboardFile& entry) const;
  // Creates the entry's missing parents, then creates or truncates the file for writing.
  [[nodiscard]] ProbeResult<ovrin::fd::UniqueFd> create_file(const ovrin::proto::ClipboardFile& entry) const;

 private:
  explicit ReceiveDir(ovrin::fd::UniqueFd dir) : dir_(std::move(dir)) {}

  ovrin::fd::UniqueFd dir_;
};

}  // namespace ovrin::probe
