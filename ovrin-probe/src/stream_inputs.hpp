#pragma once
// What serve-test is asked to send besides its video acknowledgements, read once from the
// environment: a clipboard text, file or file list to offer, keymaps to send, and where
// pasted items go.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/wire_types.hpp>

#include "error.hpp"

namespace ovrin::probe {

// A variable's raw value, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] EnvLookup process_env();

struct StreamTestInputs {
  std::optional<std::string> send_text;                                  // OVRIN_SEND_CLIP
  std::shared_ptr<const std::vector<std::uint8_t>> send_file;            // OVRIN_SEND_CLIP_FILE
  // OVRIN_SEND_CLIP_FILES: the offered entries and, entry by entry, the local path served.
  std::vector<ovrin::proto::ClipboardFile> send_files;
  std::vector<std::string> send_paths;
  std::optional<std::string> keymap_options_text;                        // OVRIN_SEND_KEYMAP_OPTIONS
  std::deque<std::string> switch_keymaps;                                // OVRIN_SEND_KEYMAP_SWITCH: "us", "fr"
  std::optional<std::filesystem::path> recv_file;                        // OVRIN_RECV_CLIP_FILE
  std::optional<std::filesystem::path> recv_dir;                         // OVRIN_RECV_CLIP_DIR
};

// Every failure (a file that cannot be read, an offer that cannot be built, a keymap that
// does not compile) ends the run.
[[nodiscard]] ProbeResult<StreamTestInputs> read_stream_test_inputs(const EnvLookup& env);

// After the second picture: the options keymap and a press and release of Left Shift.
[[nodiscard]] std::vector<ovrin::proto::ClientMsg> keymap_options_step(StreamTestInputs& inputs);
// After the fourth and sixth pictures: the next layout, then Q and Enter pressed and released.
[[nodiscard]] std::vector<ovrin::proto::ClientMsg> keymap_switch_step(StreamTestInputs& inputs);

}  // namespace ovrin::probe
