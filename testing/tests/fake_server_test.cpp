/*
 * Checks the fake server's script parser and the line format it uses to record client messages.
 * Each test parses a script, checks the step variants and their fields by index, and then confirms
 * that malformed scripts are refused.
 */
#include <gtest/gtest.h>

#include <fake-server/fake_server.hpp>

namespace ovrin::testing {
namespace {

using proto::ServerMsg;

// All 13 lines, unknown-kind included, become steps, and the # comment is dropped from the
// hello-ack line.
TEST(FakeServerScript, ReadsEveryStepKind) {
  auto script = parse_script(
      "wait Hello\n"
      "hello-ack version=2 features=a,b headless=1  # comment\n"
      "stream-config width=640 height=480 chroma=Dual420 pipeline=none view=320x240 fps=30\n"
      "error 257 bye now\n"
      "ping 42\n"
      "cursor-shape 2 2 argb_len=15\n"
      "clipboard-data 3\n"
      "unknown-kind\n"
      "sleep 5\n"
      "half-close\n"
      "close-read\n"
      "stall\n"
      "close\n");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->steps.size(), 13u);
  EXPECT_EQ(std::get<step::WaitFor>(script->steps[0]).type, "Hello");
  const auto& ack = std::get<ServerMsg::HelloAck>(std::get<step::Send>(script->steps[1]).msg);
  EXPECT_EQ(ack.version, 2);
  EXPECT_EQ(ack.features, (std::vector<std::string>{"a", "b"}));
  // headless=1 sets the session's headless flag.
  EXPECT_TRUE(ack.session.headless);
  const auto& config = std::get<ServerMsg::StreamConfig>(std::get<step::Send>(script->steps[2]).msg);
  EXPECT_EQ(config.chroma, proto::ChromaMode::Dual420);
  // pipeline=none leaves pipeline unset.
  EXPECT_FALSE(config.pipeline);
  EXPECT_EQ(config.view_width, 320u);
  EXPECT_EQ(config.fps_cap, 30u);
  // Everything after the error code, spaces included, becomes the message.
  EXPECT_EQ(std::get<ServerMsg::Error>(std::get<step::Send>(script->steps[3]).msg).message, "bye now");
  // A malformed shape still carries its bytes, for the client to skip.
  EXPECT_EQ(std::get<step::Send>(script->steps[5]).payload.size(), 15u);
  // clipboard-data 3 carries a 3-byte payload.
  EXPECT_EQ(std::get<step::Send>(script->steps[6]).payload.size(), 3u);

  // One bad line fails the whole script, even after a valid one.
  EXPECT_FALSE(parse_script("hello-ack\nfly away\n"));
  EXPECT_FALSE(parse_script("stream-config chroma=Quad\n"));
}

// flood N repeats a single sending step N times; serve-clipboard takes a length in bytes, here 40
// MiB.
TEST(FakeServerScript, ReadsTheStepsOfAServerThatMisbehaves) {
  auto script = parse_script(
      "stop-reading\n"
      "flood 1000 ping 7\n"
      "flood 3 clipboard-data 5\n"
      "serve-clipboard 41943040\n");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->steps.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<step::StopReading>(script->steps[0]));
  const auto& pings = std::get<step::Flood>(script->steps[1]);
  EXPECT_EQ(pings.count, 1000u);
  EXPECT_EQ(pings.send.msg, ServerMsg{ServerMsg::Ping{7}});
  EXPECT_EQ(std::get<step::Flood>(script->steps[2]).send.payload.size(), 5u);
  EXPECT_EQ(std::get<step::ServeClipboard>(script->steps[3]).len, 41943040u);

  EXPECT_FALSE(parse_script("flood 3 stall\n")) << "only a step that sends one message repeats";
  // A flood without a count is refused.
  EXPECT_FALSE(parse_script("flood ping 7\n"));
}

TEST(FakeServerRecord, LineHoldsTheMessageConnectionTimeAndPayload) {
  Recorded recorded{proto::ClientMsg{proto::ClientMsg::Key{30, true}}, {0xab, 0x01}, 2, 1700000000000};
  // The message's type name and fields come first, followed by the connection number, the time in
  // ms and the payload as lowercase hex.
  EXPECT_EQ(record_line(recorded),
            R"({"type":"Key","keycode":30,"pressed":true,"connection":2,"at_ms":1700000000000,"payload":"ab01"})");
  // A message with no fields still has its type name.
  EXPECT_EQ(type_name(proto::ClientMsg{proto::ClientMsg::FrameAck{}}), "FrameAck");
}

}  // namespace
}  // namespace ovrin::testing
