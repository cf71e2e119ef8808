/*
 * Gathers serve-test's inputs from environment variables through an injectable lookup, and turns
 * the keymap inputs into message steps. A value that is not valid UTF-8 is treated as unset. Each
 * step function consumes what it sends, so it returns an empty list once its input is used up.
 */
#include "stream_inputs.hpp"

#include <cstdlib>

#include <hypr-input/keymap.hpp>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "pictures.hpp"

namespace ovrin::probe {
namespace {

using ovrin::proto::ClientMsg;

// Linux input key codes, each sent as a press followed by a release after a keymap.
constexpr std::uint32_t kLeftShift = 42;
constexpr std::uint32_t kQ = 16;
constexpr std::uint32_t kEnter = 28;

std::optional<std::string> unicode(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !ovrin::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> unicode_path(const EnvLookup& env, const char* name) {
  auto value = unicode(env, name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

// Keeps empty pieces: "a::b" gives a, "" and b, and an empty string gives one empty piece.
std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (true) {
    const auto colon = text.find(':', at);
    // When no colon is left, colon - at is huge and substr takes the rest of the text.
    pieces.push_back(text.substr(at, colon - at));
    if (colon == std::string::npos) return pieces;
    at = colon + 1;
  }
}

void press_and_release(std::vector<ClientMsg>& out, std::uint32_t code) {
  out.emplace_back(ClientMsg::Key{code, true});
  out.emplace_back(ClientMsg::Key{code, false});
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProbeResult<StreamTestInputs> read_stream_test_inputs(const EnvLookup& env) {
  StreamTestInputs inputs;
  inputs.send_text = unicode(env, "OVRIN_SEND_CLIP");
  if (auto file = read_optional_file(unicode_path(env, "OVRIN_SEND_CLIP_FILE"))) {
    if (!*file) return tl::unexpected(file->error());
    inputs.send_file = std::make_shared<const std::vector<std::uint8_t>>(std::move(**file));
  }
  if (auto paths = unicode(env, "OVRIN_SEND_CLIP_FILES")) {
    auto offer = ovrin::clipboard::build_file_offer(split_colons(*paths));
    if (!offer) return fail(offer.error());
    inputs.send_files = std::move(offer->files);
    inputs.send_paths = std::move(offer->local_paths);
  }
  if (auto keymap = keymap_from_options(unicode(env, "OVRIN_SEND_KEYMAP_OPTIONS"))) {
    if (!*keymap) return fail(keymap->error());
    inputs.keymap_options_text = std::move(**keymap);
  }
  // Only presence matters: any value, even one that is not UTF-8, adds the us then fr layouts.
  if (env("OVRIN_SEND_KEYMAP_SWITCH")) {
    for (const char* layout : {"us", "fr"}) {
      hypr::input::KeymapNames names;
      names.layout = layout;
      auto text = hypr::input::keymap_text_from_names(names);
      if (!text) return fail(text.error());
      inputs.switch_keymaps.push_back(std::move(*text));
    }
  }
  inputs.recv_file = unicode_path(env, "OVRIN_RECV_CLIP_FILE");
  inputs.recv_dir = unicode_path(env, "OVRIN_RECV_CLIP_DIR");
  return inputs;
}

std::vector<ClientMsg> keymap_options_step(StreamTestInputs& inputs) {
  std::vector<ClientMsg> out;
  if (!inputs.keymap_options_text) return out;
  // Moved out and then reset, so this step happens only once.
  out.emplace_back(ClientMsg::Keymap{std::move(*inputs.keymap_options_text)});
  inputs.keymap_options_text.reset();
  press_and_release(out, kLeftShift);
  return out;
}

std::vector<ClientMsg> keymap_switch_step(StreamTestInputs& inputs) {
  std::vector<ClientMsg> out;
  if (inputs.switch_keymaps.empty()) return out;
  // Takes one layout per call: the first call sends us, the second fr, and later calls send
  // nothing.
  out.emplace_back(ClientMsg::Keymap{std::move(inputs.switch_keymaps.front())});
  inputs.switch_keymaps.pop_front();
  press_and_release(out, kQ);
  press_and_release(out, kEnter);
  return out;
}

}  // namespace ovrin::probe
