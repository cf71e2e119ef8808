/*
 * Tests the ClientMsg codec end to end. Every alternative must round-trip and fail on any
 * truncation, chosen encodings must match exact bytes, and field-less variants must accept any
 * single whole item. Decode failures must name the kind, the position and the field label.
 * decode_first_client_msg is checked for its three outcomes: a Hello, a VersionMismatch or a
 * refusal. The protocol version, the feature list and the incompatible codes are pinned.
 */
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/protocol.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"

namespace ovrin::proto {
namespace {

using test::hex;
using test::to_hex;

// Encodes into a fresh buffer and returns spaced hex, so expectations read as byte strings.
std::string encode(const ClientMsg& msg) {
  std::vector<std::uint8_t> out;
  encode_client_msg(msg, out);
  return to_hex(out);
}

ClientCaps sample_caps() {
  return ClientCaps{{VideoCodec::H264, VideoCodec::RawBgra}, 3840, 2160,
                    {ChromaMode::Dual420, ChromaMode::Single420}, {"lock-state"}};
}

// One message per alternative, in the same order as the tags seen in the byte tests
// (RequestKeyframe 07, Goodbye 0C, Locks 11).
std::vector<ClientMsg> every_variant() {
  return {
      ClientMsg::Hello{1, "xkb_keymap { ... };", sample_caps()},
      ClientMsg::Resize{1920, 1080, 1.25F},
      ClientMsg::Key{30, true},
      ClientMsg::PointerMotion{100.5, 200.25},
      ClientMsg::PointerButton{272, true},
      ClientMsg::PointerAxis{ScrollAxis::Vertical, -15.0, -1, true},
      ClientMsg::FrameAck{42, 1'700'000'000'123ULL},
      ClientMsg::RequestKeyframe{},
      ClientMsg::ClipboardOffer{2, {"text/plain;charset=utf-8"}, {ClipboardFile{"x", 1, false}},
                                std::nullopt},
      ClientMsg::ClipboardRequest{4, 2, ClipboardItem::Mime{"text/plain"}},
      ClientMsg::ClipboardData{4, 0, 5, false},
      ClientMsg::Ping{77},
      ClientMsg::Goodbye{},
      ClientMsg::ClipboardAck{4, 5},
      ClientMsg::ClipboardAbort{4},
      ClientMsg::Keymap{"xkb_keymap { };"},
      ClientMsg::Pong{78},
      ClientMsg::Locks{true, false},
  };
}

TEST(ClientMsgCodec, EveryVariantRoundTrips) {
  std::set<std::size_t> indices;
  for (const auto& msg : every_variant()) {
    std::vector<std::uint8_t> body;
    encode_client_msg(msg, body);
    auto back = decode_client_msg(body);
    ASSERT_TRUE(back) << msg.index() << ": " << back.error().text();
    EXPECT_EQ(*back, msg) << msg.index();
    indices.insert(msg.index());
    // Every strict prefix of a valid body must be refused, from the empty input up to one byte
    // short.
    for (std::size_t n = 0; n < body.size(); ++n) {
      EXPECT_FALSE(decode_client_msg(std::span(body).first(n))) << msg.index() << " cut at " << n;
    }
  }
  // Together with the distinct indexes collected above, this fails if every_variant misses an
  // alternative.
  EXPECT_EQ(indices.size(), std::variant_size_v<client_msg::Variant>);
}

TEST(ClientMsgCodec, WritesTheDocumentedBytes) {
  EXPECT_EQ(encode(ClientMsg::RequestKeyframe{}), "82 07 80");
  EXPECT_EQ(encode(ClientMsg::Goodbye{}), "82 0C 80");
  EXPECT_EQ(encode(ClientMsg::Locks{true, false}), "82 11 82 F5 F4");
  // An empty discrete comes out as null F6, and value 15.0 as an eight-byte float.
  EXPECT_EQ(encode(ClientMsg::PointerAxis{ScrollAxis::Horizontal, 15.0, std::nullopt, false}),
            "82 05 84 01 FB 40 2E 00 00 00 00 00 00 F6 F4");
  // -2 is the single byte 21, stored as -1 - 1.
  EXPECT_EQ(encode(ClientMsg::PointerAxis{ScrollAxis::Vertical, 0.0, -2, true}),
            "82 05 84 00 FB 00 00 00 00 00 00 00 00 21 F5");
  EXPECT_EQ(encode(ClientMsg::Resize{8, 6, 1.5F}), "82 01 83 08 06 FA 3F C0 00 00");
}

TEST(ClientMsgCodec, ReadsVariantsWithoutFieldsWhateverStandsInPlace) {
  struct Case {
    const char* input;
    ClientMsg expected;
  };
  // Variants without fields take whatever single item fills the body slot and discard it: an empty
  // map, an empty array, null or a nested indefinite list.
  const Case cases[] = {
      {"82 07 A0", ClientMsg::RequestKeyframe{}},
      {"82 07 80", ClientMsg::RequestKeyframe{}},
      {"82 0C F6", ClientMsg::Goodbye{}},
      {"82 0C 9F 9F FF 01 FF", ClientMsg::Goodbye{}},
  };
  for (const auto& c : cases) {
    auto got = decode_client_msg(hex(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.input;
  }
  // Even there the one item must be whole.
  EXPECT_FALSE(decode_client_msg(hex("82 0C 9F 01")));
}

TEST(ClientMsgCodec, ReportsFailuresWithKindPositionAndLabel) {
  struct Case {
    const char* input;
    const char* text;
  };
  // In the second case, caps is a four-element array starting at position 5, so its fifth entry is
  // reported missing. The last case puts text where a codec value belongs, at position 8.
  const Case cases[] = {
      {"82 01 83 08 06 FB 3F F8 00 00 00 00 00 00",
       "unexpected type f64 at position 5: expected f32"},
      {"82 00 83 01 60 84 80 01 02 80",
       "missing value at index 4 (ClientCaps::features) in map or array starting at position 5"},
      {"82 06 81 01", "missing value at index 1 (ClientMsg::FrameAck::decoded_at_ms) in map or "
                      "array starting at position 0"},
      {"82 08 81 01",
       "missing value at index 1 (ClientMsg::ClipboardOffer::mime_types) in map or array "
       "starting at position 0"},
      {"82 05 84 02 FB 00 00 00 00 00 00 00 00 F6 F4",
       "unknown enum variant 2 at position 3: ScrollAxis"},
      {"82 09 83 01 02 82 05 81 00", "unknown enum variant 5 at position 6: ClipboardItem"},
      {"82 12 80", "unknown enum variant 18 at position 1: ClientMsg"},
      {"82 00 83 01 60 85 82 01 61 61 01 02 80 80",
       "unexpected type text at position 8: expected integer"},
  };
  for (const auto& c : cases) {
    auto result = decode_client_msg(hex(c.input));
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.text) << c.input;
  }
}

TEST(ClientMsgCodec, DropsCodecsAndChromaModesThisBuildDoesNotKnow) {
  // Hello{1, "", caps{codecs [1, 9], 2, 2, chroma [7, 1, -1], []}}
  auto got = decode_client_msg(hex("82 00 83 01 60 85 82 01 09 02 02 83 07 01 20 80"));
  ASSERT_TRUE(got) << got.error().text();
  const auto& hello = std::get<ClientMsg::Hello>(*got);
  // Codec 9 is beyond VideoCodec's count and is dropped, leaving only 1.
  EXPECT_EQ(hello.caps.codecs, std::vector<VideoCodec>{VideoCodec::H264});
  // Of 7, 1 and -1, only 1 is a known chroma value.
  EXPECT_EQ(hello.caps.chroma, std::vector<ChromaMode>{ChromaMode::Dual420});
}

TEST(FirstClientMsg, AnswersHelloVersionMismatchOrRefusal) {
  std::vector<std::uint8_t> hello;
  encode_client_msg(ClientMsg::Hello{1, "km", sample_caps()}, hello);
  auto ok = decode_first_client_msg(hello);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(std::get<ClientMsg::Hello>(*ok), (ClientMsg::Hello{1, "km", sample_caps()}));

  struct Case {
    const char* input;
    std::uint16_t version;
  };
  // Whatever follows a foreign version does not matter.
  const Case mismatches[] = {{"82 00 82 02 FF FF", 2}, {"82 00 82 02", 2}, {"82 00 81 00", 0}, {"9F 00 9F 19 01 00", 256}};
  // A version other than the build's wins even when the rest is absent or not a valid Hello. The
  // outer array may also be indefinite (9F); 19 01 00 is version 256.
  for (const auto& c : mismatches) {
    auto got = decode_first_client_msg(hex(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().text();
    EXPECT_EQ(std::get<VersionMismatch>(*got).version, c.version) << c.input;
  }

  struct Refusal {
    const char* input;
    const char* text;
  };
  // Once the version matches, ordinary decoding applies, so missing fields and overflow are
  // refused. A first message with any other tag gets a plain "expected Hello".
  const Refusal refusals[] = {
      {"82 03 82 00 00", "expected Hello"},
      {"82 0C 80", "expected Hello"},
      {"82 00 80", "missing value at index 0 (ClientMsg::Hello::version) in map or array starting at position 0"},
      {"82 00 82 01 60",
       "missing value at index 2 (ClientMsg::Hello::caps) in map or array starting at position 0"},
      {"82 00 81 1A 00 01 00 00", "65536 overflows target type at position 3: expected u16"},
      {"A0", "unexpected type map at position 0: expected array"},
  };
  for (const auto& c : refusals) {
    auto got = decode_first_client_msg(hex(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().text(), c.text) << c.input;
  }
  // "expected Hello" has no position, so the transport never skips a first message.
  EXPECT_FALSE(decode_first_client_msg(hex("82 03 80")).error().position.has_value());
}

TEST(Protocol, VersionFeaturesAndIncompatibleCodes) {
  EXPECT_EQ(PROTOCOL_VERSION, 1);
  EXPECT_EQ(supported_features(), std::vector<std::string>{"lock-state"});
  struct Case {
    std::uint16_t code;
    bool incompatible;
  };
  // Among these codes, only 1 through 255 count as incompatible; 0 and the codes from 256 up do
  // not.
  const Case cases[] = {{0, false}, {1, true}, {3, true}, {255, true}, {256, false}, {257, false}, {65535, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_incompatible_code(c.code), c.incompatible) << c.code;
  }
}

}  // namespace
}  // namespace ovrin::proto
