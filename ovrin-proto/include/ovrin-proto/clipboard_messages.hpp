#pragma once
// The clipboard messages, identical in both directions: `ServerMsg::ClipboardOffer` and
// `ClientMsg::ClipboardOffer` are the same type, so the transfer engine can hand them
// across without converting.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-proto/wire_types.hpp>

namespace ovrin::proto {

// A new selection on the sending side.
struct ClipboardOffer {
  std::uint32_t serial = 0;
  std::vector<std::string> mime_types;
  std::vector<ClipboardFile> files;
  std::optional<std::uint32_t> seen_server;
  bool operator==(const ClipboardOffer&) const = default;
};

// A request for one item of the peer's offer.
struct ClipboardRequest {
  std::uint32_t id = 0;
  std::uint32_t serial = 0;
  ClipboardItem item;
  bool operator==(const ClipboardRequest&) const = default;
};

// One chunk of a transfer; the `data_len` bytes follow as the frame's payload.
struct ClipboardData {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint32_t data_len = 0;
  bool done = false;
  bool operator==(const ClipboardData&) const = default;
};

// Bytes of a transfer received so far.
struct ClipboardAck {
  std::uint32_t id = 0;
  std::uint64_t received = 0;
  bool operator==(const ClipboardAck&) const = default;
};

// A transfer is given up.
struct ClipboardAbort {
  std::uint32_t id = 0;
  bool operator==(const ClipboardAbort&) const = default;
};

}  // namespace ovrin::proto
