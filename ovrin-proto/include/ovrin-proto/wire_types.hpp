#pragma once
// Enumerations and records that travel inside messages of both directions.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ovrin::proto {

// Raw bytes inside a message body (encoder configuration and the like). Bulk data
// travels as frame payload instead.
using Bytes = std::vector<std::uint8_t>;

enum class VideoCodec : std::uint8_t { RawBgra = 0, H264 = 1, H265 = 2, Av1 = 3 };

enum class ChromaMode : std::uint8_t { Native444 = 0, Dual420 = 1, Single420 = 2 };

enum class VideoTier : std::uint8_t { Gpu = 0, Cpu = 1 };

// The output a session serves and whether it is a private headless output.
struct SessionInfo {
  bool headless = false;
  std::string output;
  bool operator==(const SessionInfo&) const = default;
};

// One output of the remote session.
struct OutputInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale_milli = 0;
  bool operator==(const OutputInfo&) const = default;
};

// A changed rectangle of a video picture.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// One entry of an offered file list: relative path with '/' separators.
struct ClipboardFile {
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
  bool operator==(const ClipboardFile&) const = default;
};

namespace clipboard_item {
struct Mime {
  std::string mime_type;
  bool operator==(const Mime&) const = default;
};
// An index into the offer's `files`.
struct File {
  std::uint32_t index = 0;
  bool operator==(const File&) const = default;
};
}  // namespace clipboard_item

// What a clipboard request asks for: `ClipboardItem::Mime{"text/plain"}` or
// `ClipboardItem::File{2}`.
struct ClipboardItem : std::variant<clipboard_item::Mime, clipboard_item::File> {
  using variant::variant;
  using Mime = clipboard_item::Mime;
  using File = clipboard_item::File;
};

}  // namespace ovrin::proto
