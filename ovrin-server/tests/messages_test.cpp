/*
 * Tests the builders of server-to-client protocol messages: error replies, the hello
 * acknowledgement with its single output, and stream configuration. It also tests conversion of a
 * float scale to an integer in thousandths.
 */
#include <gtest/gtest.h>

#include <limits>

#include "session/messages.hpp"

namespace ovrin::server {
namespace {

// error_message uses the given code and the text tied to kNoCodecInCommon. host_ended_message uses
// code 257. Both replies carry protocol version 1.
TEST(ServerMessages, ErrorRepliesCarryTheProtocolVersion) {
  const auto message = error_message(3, kNoCodecInCommon);
  const auto error = std::get<proto::ServerMsg::Error>(message);
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.message, "No video codec in common");
  EXPECT_EQ(error.version, std::optional<std::uint16_t>(1));

  const auto ended_message = host_ended_message();
  const auto ended = std::get<proto::ServerMsg::Error>(ended_message);
  EXPECT_EQ(ended.code, 257);
  EXPECT_EQ(ended.message, "The host ended the session");
  EXPECT_EQ(ended.version, std::optional<std::uint16_t>(1));
}

// The scale is multiplied by 1000 and rounded half away from zero, so 1062.5 becomes 1063.
// Negative values and NaN give 0, and overflow saturates at the largest 32-bit value.
TEST(ServerMessages, ScaleInThousandthsRoundsAndSaturates) {
  EXPECT_EQ(scale_to_milli(1.25F), 1250u);
  EXPECT_EQ(scale_to_milli(1.0625F), 1063u);  // 1062.5: halves away from zero
  EXPECT_EQ(scale_to_milli(-1.0F), 0u);
  EXPECT_EQ(scale_to_milli(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(scale_to_milli(1e12F), 4294967295u);
}

// The ack keeps version 1, names the served output in its session info, and lists exactly that
// output with scale 1.25 sent as 1250. Its features include "lock-state".
TEST(ServerMessages, HelloAckNamesTheOneServedOutput) {
  const ServedOutput output{"DP-1", 2560, 1440, 1.25F, false};
  auto ack = base_hello_ack();
  add_output_to_hello_ack(ack, output);
  EXPECT_EQ(ack.version, 1);
  EXPECT_EQ(ack.session, (proto::SessionInfo{false, "DP-1"}));
  ASSERT_EQ(ack.outputs.size(), 1u);
  EXPECT_EQ(ack.outputs[0], (proto::OutputInfo{"DP-1", 2560, 1440, 1250}));
  EXPECT_NE(std::find(ack.features.begin(), ack.features.end(), "lock-state"), ack.features.end());
}

// scale_milli is stream width over logical width. 3840 px at scale 2.0 is 1920 logical pixels, so
// a 1920-wide stream gives 1000 and a 3840-wide one gives 2000. This Cpu shape yields H264 with no
// extradata, and its fps cap of 30 is passed through.
TEST(ServerMessages, StreamConfigScaleIsStreamPixelsPerLogicalPixel) {
  const ServedOutput output{"DP-1", 3840, 2160, 2.0F, false};
  StreamShape half{proto::ChromaMode::Single420, proto::VideoTier::Cpu, 1920, 1080, 1920, 1080, 30};
  const auto message = build_stream_config(half, output);
  const auto config = std::get<proto::ServerMsg::StreamConfig>(message);
  EXPECT_EQ(config.scale_milli, 1000u);
  EXPECT_EQ(config.codec, proto::VideoCodec::H264);
  EXPECT_EQ(config.pipeline, std::optional<proto::VideoTier>(proto::VideoTier::Cpu));
  EXPECT_TRUE(config.extradata.empty());
  EXPECT_FALSE(config.aux_extradata.has_value());
  EXPECT_EQ(config.fps_cap, 30u);

  StreamShape full = half;
  full.width = 3840;
  full.height = 2160;
  const auto full_message = build_stream_config(full, output);
  EXPECT_EQ(std::get<proto::ServerMsg::StreamConfig>(full_message).scale_milli, 2000u);
}

}  // namespace
}  // namespace ovrin::server
