#pragma once
// File lists: the two payload formats a pasting application reads, the relative paths
// of an offer and the limits of an offered list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ovrin-proto/wire_types.hpp>
#include <tl/expected.hpp>

namespace ovrin::clipboard {

inline constexpr std::size_t MAX_OFFER_FILES = 10000;
inline constexpr std::size_t MAX_OFFER_PATH_BYTES = 524288;
inline constexpr std::uint64_t MAX_OFFER_FILE_BYTES = 4294967296;
// Most bytes of one entry's normalised path: the platform's path limit, its NUL left out.
inline constexpr std::size_t MAX_ENTRY_PATH_BYTES = 4095;
// Most components of one entry's normalised path.
inline constexpr std::size_t MAX_ENTRY_DEPTH = 255;
// Most bytes of an offered path that a message quotes: its start, then an ellipsis. The
// peer's paths can run to MAX_OFFER_PATH_BYTES, far past what a log line or a panel shows.
inline constexpr std::size_t MAX_SHOWN_PATH_BYTES = 120;

// An offered path as a message quotes it.
[[nodiscard]] std::string shown_path(std::string_view path);

class FileListError {
 public:
  enum class Kind : std::uint8_t { TooMany, TooLarge, PathsTooLong, BadPath };

  [[nodiscard]] static FileListError too_many(std::size_t count) { return FileListError(Kind::TooMany, count); }
  [[nodiscard]] static FileListError too_large(std::uint64_t total) { return FileListError(Kind::TooLarge, total); }
  [[nodiscard]] static FileListError paths_too_long(std::size_t total) {
    return FileListError(Kind::PathsTooLong, total);
  }
  [[nodiscard]] static FileListError bad_path(std::string path) {
    return FileListError(Kind::BadPath, 0, std::move(path));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The count or total the variant carries.
  [[nodiscard]] std::uint64_t value() const { return value_; }
  // The offending path of `BadPath`, as received.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Quotes the path of `BadPath` shortened (`shown_path`).
  [[nodiscard]] std::string text() const;

  bool operator==(const FileListError&) const = default;

 private:
  FileListError(Kind kind, std::uint64_t value, std::string path = {})
      : kind_(kind), value_(value), path_(std::move(path)) {}

  Kind kind_;
  std::uint64_t value_;
  std::string path_;
};

// The payload of file-list type `mime` naming the local absolute `paths`; nothing for
// any other type.
[[nodiscard]] std::optional<std::string> file_list_payload(std::string_view mime, const std::vector<std::string>& paths);

// Percent-encodes a path for a file URI (invalid UTF-8 becomes U+FFFD first).
[[nodiscard]] std::string percent_encode_path(std::string_view path);

// The local path a "file://" URI names, if it names one.
[[nodiscard]] std::optional<std::string> parse_file_uri(std::string_view line);
// The local paths of a "text/uri-list" payload, in order; lines that name none are skipped.
[[nodiscard]] std::vector<std::string> parse_uri_list(std::string_view text);

// The normalised relative path, or nothing when the text is unsafe (absolute, with a
// parent step, a leading ".", a NUL byte, or empty).
[[nodiscard]] std::optional<std::string> sanitize_relative_path(std::string_view text);

// Checks an offered list against the limits and for unsafe or duplicate paths; an entry
// whose normalised path is longer or deeper than one entry's limits is a bad path too.
[[nodiscard]] tl::expected<void, FileListError> validate_file_list(const std::vector<proto::ClipboardFile>& files);

// The distinct first components of the entries' normalised paths, in list order: what a
// pasting application is handed. Unsafe paths are left out.
[[nodiscard]] std::vector<std::string> top_level_names(const std::vector<proto::ClipboardFile>& files);

}  // namespace ovrin::clipboard
