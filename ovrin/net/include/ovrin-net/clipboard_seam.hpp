#pragma once
// What the tab channels carry for clipboard sharing. The records the window shows are
// complete here; the objects that only the clipboard code on both sides reads (chunk
// sinks, paste status, the means of serving an offered file) are declared here and
// defined by that code.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <ovrin-proto/wire_types.hpp>

namespace ovrin::net {

// The sending end of a bounded chunk channel: local selection bytes for the server, or
// pasted bytes for the window.
struct ClipboardChunkSink;
// The shared state of one paste, read by the window's content provider.
struct PasteStatus;
// What the session needs to serve one offered local file.
struct LocalFileSource;

// The numbers of one transfer as the user sees them.
struct TransferProgress {
  std::optional<std::uint64_t> total;  // bytes, when known
  std::uint64_t done = 0;              // bytes
  double rate = 0.0;                   // bytes per second
};

struct TransferRunning {};
struct TransferDone {};
struct TransferCancelled {};
struct TransferFailed {
  std::string error;
};
using TransferState = std::variant<TransferRunning, TransferDone, TransferCancelled, TransferFailed>;

// One progress report of a paste.
struct TransferReport {
  std::string label;
  TransferProgress progress;
  TransferState state;
};

}  // namespace ovrin::net
