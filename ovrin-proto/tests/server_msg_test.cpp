/*
 * Tests the server message codec end to end. Every variant must round-trip through
 * encode_server_msg and decode_server_msg, and every cut-short body must fail. Exact bytes are
 * pinned for a few messages, lenient peer input must still decode, and each failure must render
 * fixed text giving its kind, byte position and field label. The helpers convert through the
 * spaced hex of hex.hpp, and the last test checks how clipboard_msg_from_server separates
 * clipboard messages from the rest.
 */
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-proto/clipboard_msg.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"

namespace ovrin::proto {
namespace {

using test::hex;
using test::to_hex;

// Returns the encoded body as spaced upper-case hex, so cases compare against written byte
// strings.
std::string encode(const ServerMsg& msg) {
  std::vector<std::uint8_t> out;
  encode_server_msg(msg, out);
  return to_hex(out);
}

// On success this returns "decoded", which matches no expected error text, instead of calling
// error() on a value.
std::string error_text(const char* input) {
  auto result = decode_server_msg(hex(input));
  return result ? std::string("decoded") : result.error().text();
}

// One message of every variant, every field set to something other than its default.
std::vector<ServerMsg> every_variant() {
  // The round-trip test compares the count of distinct indices in this list with the variant
  // count, so each new variant must be added here.
  return {
      ServerMsg::HelloAck{1, SessionInfo{true, "HEADLESS-1"},
                          {OutputInfo{"DP-1", 2560, 1440, 1250}, OutputInfo{"eDP-1", 1920, 1200, 1000}},
                          {"lock-state"}},
      ServerMsg::StreamConfig{VideoCodec::H264, ChromaMode::Dual420, VideoTier::Cpu, 1920, 1080,
                              1500, {0, 0, 0, 1, 0x67}, Bytes{0, 0, 1, 0x68}, 1280, 720, 60},
      ServerMsg::VideoFrame{1ULL << 40, 1'700'000'000'000'000ULL, true,
                            {Rect{0, 0, 1920, 1080}, Rect{-5, 7, 10, 20}}, 123456, 789},
      ServerMsg::CursorShape{7, 24, 24, -3, 4, 2304},
      ServerMsg::CursorPos{1.5, -2.25, 7, true},
      ServerMsg::ClipboardOffer{9, {"text/plain", "text/uri-list"},
                                {ClipboardFile{"a/b.txt", 12, false}, ClipboardFile{"a", 0, true}}, 4},
      ServerMsg::ClipboardRequest{3, 9, ClipboardItem::File{1}},
      ServerMsg::ClipboardData{3, 1ULL << 33, 262144, true},
      ServerMsg::Pong{99, 1'700'000'000'000ULL},
      ServerMsg::Error{256, "session failed: capture: gone", 1},
      ServerMsg::ClipboardAck{3, 524288},
      ServerMsg::ClipboardAbort{3},
      ServerMsg::Ping{5},
  };
}

TEST(ServerMsgCodec, EveryVariantRoundTrips) {
  std::set<std::size_t> indices;
  for (const auto& msg : every_variant()) {
    std::vector<std::uint8_t> body;
    encode_server_msg(msg, body);
    // Each body starts with 0x82, then the variant's index as a single byte.
    EXPECT_EQ(body[0], 0x82);
    EXPECT_EQ(body[1], msg.index());
    auto back = decode_server_msg(body);
    ASSERT_TRUE(back) << msg.index() << ": " << back.error().text();
    // The decoded message must equal the encoded one field for field, not just have the same
    // variant.
    EXPECT_EQ(*back, msg) << msg.index();
    indices.insert(msg.index());
  }
  EXPECT_EQ(indices.size(), std::variant_size_v<server_msg::Variant>);
}

TEST(ServerMsgCodec, EveryCutShortBodyFailsCleanly) {
  for (const auto& msg : every_variant()) {
    std::vector<std::uint8_t> body;
    encode_server_msg(msg, body);
    // Every proper prefix must fail to decode, from the empty one up to one byte short; the full
    // length is left out.
    for (std::size_t n = 0; n < body.size(); ++n) {
      EXPECT_FALSE(decode_server_msg(std::span(body).first(n))) << msg.index() << " cut at " << n;
    }
  }
}

TEST(ServerMsgCodec, WritesTheDocumentedBytes) {
  EXPECT_EQ(encode(ServerMsg::Ping{5}), "82 0C 81 05");
  EXPECT_EQ(encode(ServerMsg::Error{257, "x", 1}), "82 09 83 19 01 01 61 78 01");
  EXPECT_EQ(encode(ServerMsg::Error{257, "x", std::nullopt}), "82 09 82 19 01 01 61 78");
  EXPECT_EQ(encode(ServerMsg::CursorPos{1.5, 0.0, 0, false}),
            "82 04 84 FB 3F F8 00 00 00 00 00 00 FB 00 00 00 00 00 00 00 00 00 F4");
  // Optionals followed by required fields stay in place as null.
  EXPECT_EQ(encode(ServerMsg::StreamConfig{VideoCodec::H264, ChromaMode::Single420, std::nullopt,
                                           16, 8, 1000, {0xAB}, std::nullopt, 16, 8, 30}),
            "82 01 8B 01 02 F6 10 08 19 03 E8 41 AB F6 10 08 18 1E");
  // A trailing optional is left out when absent.
  EXPECT_EQ(encode(ServerMsg::ClipboardOffer{1, {}, {}, std::nullopt}), "82 05 83 01 80 80");
  EXPECT_EQ(encode(ServerMsg::ClipboardOffer{1, {}, {}, 2}), "82 05 84 01 80 80 02");
  EXPECT_EQ(encode(ServerMsg::ClipboardRequest{1, 2, ClipboardItem::Mime{"a"}}),
            "82 06 83 01 02 82 00 81 61 61");
}

TEST(ServerMsgCodec, ReadsWhatPeersMayWrite) {
  struct Case {
    const char* input;
    ServerMsg expected;
  };
  // Each input must decode to the given message, even where its bytes differ from what the encoder
  // writes for that message.
  const Case cases[] = {
      // f32 where an f64 is written, widened.
      {"82 04 84 FA 3F C0 00 00 FB 00 00 00 00 00 00 00 00 00 F4",
       ServerMsg::CursorPos{1.5, 0.0, 0, false}},
      // Fields a newer peer added are ignored, however they are shaped.
      {"82 08 83 01 02 03", ServerMsg::Pong{1, 2}},
      {"82 08 84 01 02 9F 9F 81 A1 01 5F 41 00 FF FF FF C1 63 61 62 63", ServerMsg::Pong{1, 2}},
      {"82 0A 83 01 02 03", ServerMsg::ClipboardAck{1, 2}},
      // Indefinite field lists, and integers written wider than needed.
      {"82 0C 9F 05 FF", ServerMsg::Ping{5}},
      {"82 0C 81 1B 00 00 00 00 00 00 00 05", ServerMsg::Ping{5}},
      {"82 08 9F 01 02 03 FF", ServerMsg::Pong{1, 2}},
      // An optional enumeration this build does not know reads as absent.
      {"82 01 8B 01 02 07 10 08 19 03 E8 41 AB F6 10 08 18 1E",
       ServerMsg::StreamConfig{VideoCodec::H264, ChromaMode::Single420, std::nullopt, 16, 8, 1000,
                               {0xAB}, std::nullopt, 16, 8, 30}},
      // Trailing optionals may be missing or null.
      {"82 09 82 19 01 01 61 78", ServerMsg::Error{257, "x", std::nullopt}},
      {"82 09 83 19 01 01 61 78 F6", ServerMsg::Error{257, "x", std::nullopt}},
      // Records with extra elements, and bytes after the message.
      {"82 02 86 01 02 F5 81 85 01 02 03 04 05 06 07 FF FF", 
       ServerMsg::VideoFrame{1, 2, true, {Rect{1, 2, 3, 4}}, 6, 7}},
  };
  for (const auto& c : cases) {
    auto got = decode_server_msg(hex(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(ServerMsgCodec, ReportsFailuresWithKindPositionAndLabel) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Positions are byte offsets into the body. In the Rect case, offset 7 is where the inner record
  // starts, and a bad outer shape or an empty body reports offset 0.
  const Case cases[] = {
      {"82 0C 80", "missing value at index 0 (ServerMsg::Ping::t) in map or array starting at position 0"},
      {"82 09 81 19 01 01",
       "missing value at index 1 (ServerMsg::Error::message) in map or array starting at position 0"},
      {"82 00 84 01 81 F5 80 80",
       "missing value at index 1 (SessionInfo::output) in map or array starting at position 4"},
      {"82 02 86 01 02 F5 81 83 01 02 03 06 07",
       "missing value at index 3 (Rect::height) in map or array starting at position 7"},
      {"82 06 83 01 02 82 00 80",
       "missing value at index 0 (ClipboardItem::Mime::_0) in map or array starting at position 5"},
      {"83 0C 81 05 00", "expected enum (2-element array) at position 0"},
      {"9F 0C 81 05 FF", "expected enum (2-element array) at position 0"},
      {"81 0C", "expected enum (2-element array) at position 0"},
      {"", "expected enum (2-element array) at position 0"},
      {"82 0D 80", "unknown enum variant 13 at position 1: ServerMsg"},
      {"82 0D", "unknown enum variant 13 at position 1: ServerMsg"},
      {"82 20 80", "unknown enum variant -1 at position 1: ServerMsg"},
      {"98 02 0D 80", "unknown enum variant 13 at position 2: ServerMsg"},
      {"82 01 8B 09 02 F6 10 08 19 03 E8 41 AB F6 10 08 18 1E",
       "unknown enum variant 9 at position 3: VideoCodec"},
      {"82 06 83 01 02 82 02 81 00", "unknown enum variant 2 at position 6: ClipboardItem"},
      {"82 09 82 1A 00 01 00 00 61 78", "65536 overflows target type at position 3: expected u16"},
      {"82 09 82 19 01 01 7F 61 78 FF",
       "unexpected type indefinite text at position 6: expected text (definite length)"},
      {"82 0C 81 F6", "unexpected type null at position 3: expected u64"},
      {"82 0C A1 00 05", "unexpected type map at position 2: expected array"},
      {"82 0C 81 C1 05", "unexpected tag 1 at position 3"},
      {"82 0C 81", "end of input bytes at position 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.input), c.text) << c.input;
  }
}

TEST(ServerMsgCodec, UnknownIndexCarriesTheIndexAndItsPosition) {
  // The error also exposes its kind, the position of the index byte (1 here) and the index value
  // as a CborInteger.
  auto result = decode_server_msg(hex("82 0D 80"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(result.error().position, 1U);
  EXPECT_EQ(result.error().number, CborInteger::from(13));
}

TEST(ClipboardMsg, ServerClipboardKindsConvertAndOthersComeBack) {
  const ClipboardData data{7, 600000, 0, true};
  // The result's alternative 0 holds the clipboard message for a clipboard kind; alternative 1
  // returns any other server message.
  auto converted = clipboard_msg_from_server(ServerMsg{data});
  ASSERT_EQ(converted.index(), 0u);
  // The converted value compares equal to the ClipboardData that went in, reached as
  // ClipboardMsg::Data.
  EXPECT_EQ(std::get<ClipboardMsg::Data>(std::get<0>(converted)), data);

  auto other = clipboard_msg_from_server(ServerMsg{ServerMsg::Ping{42}});
  ASSERT_EQ(other.index(), 1u);
  // The Ping comes back through alternative 1 with its field t still 42.
  EXPECT_EQ(std::get<ServerMsg::Ping>(std::get<1>(other)).t, 42u);
}

}  // namespace
}  // namespace ovrin::proto
