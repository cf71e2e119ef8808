/*
 * Parses the fake server's line-based script into Steps, and builds the canned server messages
 * those steps send. parse_script strips everything after '#', skips blank lines, and gives each
 * remaining line to parse_line. parse_line splits a line into a head word, positional words and
 * key=value words, then picks a step by the head. The first line that fails aborts the whole parse
 * with that line's error. The builders supply fixed defaults, such as one DP-1 output, H.264 on
 * the CPU tier and a 60 fps cap, which script words can override.
 */
#include "fake-server/script.hpp"

#include <charconv>
#include <sstream>

#include <ovrin-proto/cbor.hpp>

namespace ovrin::testing {

using proto::ServerMsg;

// Builds a HelloAck with the given version and features, a session carrying the headless flag, and
// a single fixed 1920x1080 output; the session and the output both name DP-1.
proto::ServerMsg::HelloAck hello_ack(std::uint16_t version, std::vector<std::string> features, bool headless) {
  ServerMsg::HelloAck ack;
  ack.version = version;
  ack.session = proto::SessionInfo{headless, "DP-1"};
  ack.outputs = {proto::OutputInfo{"DP-1", 1920, 1080, 1000}};
  ack.features = std::move(features);
  return ack;
}

// Builds an H.264 config on the CPU tier capped at 60 fps, with scale_milli 1000 and the view
// equal to the stream size.
proto::ServerMsg::StreamConfig stream_config(std::uint32_t width, std::uint32_t height, proto::ChromaMode chroma) {
  ServerMsg::StreamConfig config;
  config.codec = proto::VideoCodec::H264;
  config.chroma = chroma;
  config.pipeline = proto::VideoTier::Cpu;
  config.width = width;
  config.height = height;
  config.scale_milli = 1000;
  config.view_width = width;
  config.view_height = height;
  config.fps_cap = 60;
  return config;
}

// Cursor id 1 with a zero hotspot. Payload byte i holds i*7 truncated to 8 bits (byte 40 gives
// 280, stored as 24), a pattern a test can check. argb_len may differ from width*height*4, so a
// payload of mismatched size can be sent on purpose.
step::Send cursor_shape(std::uint32_t width, std::uint32_t height, std::uint32_t argb_len) {
  step::Send send{ServerMsg::CursorShape{1, width, height, 0, 0, argb_len}, {}};
  send.payload.resize(argb_len);
  for (std::size_t i = 0; i < send.payload.size(); ++i) send.payload[i] = static_cast<std::uint8_t>(i * 7);
  return send;
}

// A complete clipboard message for transfer 1 at offset 0, carrying len bytes of 0x61.
step::Send clipboard_data(std::uint32_t len) {
  return step::Send{ServerMsg::ClipboardData{1, 0, len, true}, std::vector<std::uint8_t>(len, 0x61)};
}

// Hand-encodes the CBOR body [200, []]: a two-item array holding 200 and an empty array. It is
// followed by three payload bytes and sent as a raw body rather than through a ServerMsg.
step::SendBody unknown_kind() {
  std::vector<std::uint8_t> body;
  proto::CborWriter w(body);
  w.write_array_header(2);
  w.write_unsigned(200);
  w.write_array_header(0);
  return step::SendBody{std::move(body), {1, 2, 3}};
}

namespace {

// Parses the whole text as a T or gives nullopt. Trailing characters ("12x"), empty text, a sign
// on an unsigned T, or a value out of range all fail; "70000" as uint16_t is out of range.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ptr must reach the end, so a valid number followed by junk is rejected rather than cut short.
  if (err != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Words {
  std::string head;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> named;  // key=value words
};

// The first whitespace-separated word is the head. A later word containing '=' becomes a named
// pair, and any other word becomes positional. A line with no words leaves head empty.
Words split_words(const std::string& line) {
  Words words;
  std::istringstream in(line);
  in >> words.head;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      words.positional.push_back(word);
    } else {
      // Split at the first '=', so "view=a=b" gives key "view" and value "a=b".
      words.named.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
  }
  return words;
}

tl::expected<proto::ChromaMode, std::string> chroma_from(std::string_view text) {
  if (text == "Single420") return proto::ChromaMode::Single420;
  if (text == "Dual420") return proto::ChromaMode::Dual420;
  if (text == "Native444") return proto::ChromaMode::Native444;
  return tl::unexpected("unknown chroma " + std::string(text));
}

// Starts from the 1920x1080 defaults and applies each key=value word. A numeric key whose value
// does not parse falls through to the error branch, as does any unknown key.
tl::expected<Step, std::string> parse_stream_config(const Words& words) {
  ServerMsg::StreamConfig config = stream_config(1920, 1080);
  bool view_given = false;
  for (const auto& [key, value] : words.named) {
    std::optional<std::uint32_t> n = number<std::uint32_t>(value);
    if (key == "width" && n) {
      config.width = *n;
    } else if (key == "height" && n) {
      config.height = *n;
    } else if (key == "fps" && n) {
      config.fps_cap = *n;
    } else if (key == "scale" && n) {
      config.scale_milli = *n;
    } else if (key == "chroma") {
      auto chroma = chroma_from(value);
      if (!chroma) return tl::unexpected(chroma.error());
      config.chroma = *chroma;
    } else if (key == "pipeline" && (value == "gpu" || value == "cpu" || value == "none")) {
      // pipeline=none clears the optional entirely; gpu and cpu pick the tier.
      config.pipeline = value == "none" ? std::nullopt
                                        : std::optional(value == "gpu" ? proto::VideoTier::Gpu : proto::VideoTier::Cpu);
    } else if (key == "view" && value.find('x') != std::string::npos) {
      // Split at the first 'x': "1280x720" gives 1280 and 720, while "x720" fails because the
      // width is empty.
      auto w = number<std::uint32_t>(std::string_view(value).substr(0, value.find('x')));
      auto h = number<std::uint32_t>(std::string_view(value).substr(value.find('x') + 1));
      if (!w || !h) return tl::unexpected("bad view " + value);
      config.view_width = *w;
      config.view_height = *h;
      view_given = true;
    } else {
      return tl::unexpected("bad stream-config word " + key + "=" + value);
    }
  }
  // The default view follows the final width and height, whatever order the words came in:
  // "width=800 height=600" gives an 800x600 view.
  if (!view_given) {
    config.view_width = config.width;
    config.view_height = config.height;
  }
  return step::Send{std::move(config), {}};
}

// Keys not given keep step::Video's defaults. corrupt names the index of a frame within this step,
// and keyframe_every counts frames across the whole connection.
tl::expected<Step, std::string> parse_video(const Words& words) {
  step::Video video;
  for (const auto& [key, value] : words.named) {
    const auto n = number<std::uint32_t>(value);
    if (key == "pattern" && (value == "quadrants" || value == "border" || value == "counter")) {
      video.pattern = value == "quadrants" ? step::Pattern::Quadrants
                      : value == "border"  ? step::Pattern::Border
                                           : step::Pattern::Counter;
    } else if (key == "chroma") {
      auto chroma = chroma_from(value);
      if (!chroma) return tl::unexpected(chroma.error());
      video.chroma = *chroma;
    } else if (key == "size" && value.find('x') != std::string::npos) {
      auto w = number<std::uint32_t>(std::string_view(value).substr(0, value.find('x')));
      auto h = number<std::uint32_t>(std::string_view(value).substr(value.find('x') + 1));
      if (!w || !h) return tl::unexpected("bad size " + value);
      video.width = *w;
      video.height = *h;
    } else if (key == "count" && n) {
      video.count = *n;
    } else if (key == "fps" && n) {
      video.fps = *n;
    } else if (key == "corrupt" && n) {
      video.corrupt = *n;
    } else if (key == "keyframe_every" && n) {
      video.keyframe_every = *n;
    } else {
      return tl::unexpected("bad video word " + key + "=" + value);
    }
  }
  return video;
}

// Heads are tried in order. A known head whose required positional words are missing or not
// numbers falls through to the final "cannot read step" error.
tl::expected<Step, std::string> parse_line(const std::string& line) {
  const Words w = split_words(line);
  const auto& p = w.positional;
  const auto arg = [&](std::size_t i) -> std::optional<std::uint64_t> {
    return i < p.size() ? number<std::uint64_t>(p[i]) : std::nullopt;
  };
  // "wait TYPE [COUNT]": a missing or non-numeric count means 1.
  if (w.head == "wait" && !p.empty()) return step::WaitFor{p[0], p.size() > 1 ? arg(1).value_or(1) : 1};
  if (w.head == "sleep" && arg(0)) return step::Sleep{std::chrono::milliseconds(*arg(0))};
  if (w.head == "close") return step::Close{};
  if (w.head == "half-close") return step::HalfClose{};
  if (w.head == "close-read") return step::CloseRead{};
  if (w.head == "stop-reading") return step::StopReading{};
  // The text after the count is parsed as a step of its own: "flood 100 ping 5" reparses " ping 5"
  // into a Ping send and repeats it 100 times. Only Send steps can be flooded.
  if (w.head == "flood" && p.size() > 1 && arg(0)) {
    const auto rest = line.substr(line.find(p[0]) + p[0].size());
    auto repeated = parse_line(rest);
    if (!repeated) return repeated;
    if (auto* send = std::get_if<step::Send>(&*repeated)) return step::Flood{std::move(*send), *arg(0)};
    return tl::unexpected("cannot flood \"" + rest + "\"");
  }
  if (w.head == "stall") return step::Stall{};
  if (w.head == "hold") return step::Hold{};
  if (w.head == "unknown-kind") return unknown_kind();
  if (w.head == "stream-config") return parse_stream_config(w);
  if (w.head == "video") return parse_video(w);
  if (w.head == "hello-ack") {
    std::uint16_t version = 1;
    // Features default to lock-state. "features=a,b" replaces the list, and "features=" with
    // nothing after it leaves the list empty.
    std::vector<std::string> features{"lock-state"};
    bool headless = false;
    for (const auto& [key, value] : w.named) {
      // A version that fails to parse as 16 bits falls back to 1; headless is true only for
      // exactly "1".
      if (key == "version") version = number<std::uint16_t>(value).value_or(1);
      if (key == "headless") headless = value == "1";
      if (key == "features") {
        features.clear();
        std::istringstream list(value);
        for (std::string f; std::getline(list, f, ',');) features.push_back(f);
      }
    }
    return step::Send{hello_ack(version, features, headless), {}};
  }
  // "error 7 some text" gives code 7 and the text "some text". The +1 skips the single space after
  // the code, and the code is truncated to 16 bits.
  if (w.head == "error" && arg(0)) {
    const auto text_at = line.find(p[0]) + p[0].size();
    std::string text = text_at < line.size() ? line.substr(text_at + 1) : std::string{};
    return step::Send{ServerMsg::Error{static_cast<std::uint16_t>(*arg(0)), text, std::nullopt}, {}};
  }
  if (w.head == "ping" && arg(0)) return step::Send{ServerMsg::Ping{*arg(0)}, {}};
  if (w.head == "cursor-shape" && arg(0) && arg(1)) {
    const auto width = static_cast<std::uint32_t>(*arg(0));
    const auto height = static_cast<std::uint32_t>(*arg(1));
    // The default payload length is computed in 32 bits: "cursor-shape 32 32" gives 4096 bytes
    // unless argb_len= overrides it.
    std::uint32_t len = width * height * 4;
    for (const auto& [key, value] : w.named) {
      if (key == "argb_len") len = number<std::uint32_t>(value).value_or(len);
    }
    return cursor_shape(width, height, len);
  }
  if (w.head == "cursor-pos" && p.size() == 2) {
    return step::Send{ServerMsg::CursorPos{std::stod(p[0]), std::stod(p[1]), 1, true}, {}};
  }
  if (w.head == "clipboard-data" && arg(0)) return clipboard_data(static_cast<std::uint32_t>(*arg(0)));
  if (w.head == "serve-clipboard" && arg(0)) return step::ServeClipboard{*arg(0)};
  return tl::unexpected("cannot read step \"" + line + "\"");
}

}  // namespace

// A '#' starts a comment anywhere on a line. Lines holding only spaces, tabs or CR after that are
// skipped. The first bad line returns its error, and the steps parsed before it are discarded.
tl::expected<Script, std::string> parse_script(std::string_view text) {
  Script script;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto step = parse_line(line);
    if (!step) return tl::unexpected(step.error());
    script.steps.push_back(std::move(*step));
  }
  return script;
}

}  // namespace ovrin::testing
