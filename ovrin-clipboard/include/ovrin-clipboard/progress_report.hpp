#pragma once
// One progress report of a clipboard transfer and the texts shown for it: the rows of the
// client's transfers panel and the server's paste notifications are both made from these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ovrin-proto/wire_types.hpp>

#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

namespace transfer_state {
// A periodic report while the transfer runs.
struct Running {
  bool operator==(const Running&) const = default;
};
// The transfer completed.
struct Done {
  bool operator==(const Done&) const = default;
};
// Given up by the user, by the pasting application, or by the peer before it sent anything.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// The transfer failed; `error.text()` is what is shown for it.
struct Failed {
  TransferError error;
  bool operator==(const Failed&) const = default;
};
}  // namespace transfer_state

using TransferState = std::variant<transfer_state::Running, transfer_state::Done, transfer_state::Cancelled,
                                   transfer_state::Failed>;

struct TransferProgress {
  std::optional<std::uint64_t> total;  // expected bytes; absent when unknown in advance
  std::string label;                   // what is transferred (`mime_label`, `files_label`)
  TransferState state;
  std::uint64_t done = 0;  // bytes moved so far
  double rate = 0.0;       // bytes per second; 0 in a final report
  bool operator==(const TransferProgress&) const = default;
};

// min(done x 100 / total, 100) when the total is known and not 0, without overflow.
[[nodiscard]] std::optional<std::uint64_t> transfer_percent(const TransferProgress& report);

// "1023 B", "1.5 KiB", ... "5120.0 TiB": binary units with one decimal, at most TiB.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

// "300 B", "1.5 MiB of 10.0 MiB", "2.0 GiB of 4.0 GiB, 85.3 MiB/s".
[[nodiscard]] std::string format_transfer_progress(const TransferProgress& report);

// A short name for a paste of MIME type `mime`: "text", "formatted text", "PNG image",
// "PDF", "binary data"; any other type as it is.
[[nodiscard]] std::string mime_label(std::string_view mime);

// The label of a file-list paste (the one top-level name, else "{} items") and its total:
// the sizes of every entry that is not a directory.
[[nodiscard]] std::pair<std::string, std::uint64_t> files_label(const std::vector<proto::ClipboardFile>& files);

}  // namespace ovrin::clipboard
