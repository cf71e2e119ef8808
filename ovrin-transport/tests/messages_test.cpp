// Framed messages: wire bytes, unknown kinds skipped with their payloads, decode failures.

#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "ovrin-transport/messages.hpp"
#include "test_support.hpp"

namespace ovrin::transport {
namespace {

using testing::LinkKind;
using testing::run;
using Bytes8 = std::vector<std::uint8_t>;
using proto::ClientMsg;
using proto::ServerMsg;

Bytes8 frame_bytes(const Bytes8& body, const Bytes8& payload) {
  auto h = FrameHeader{static_cast<std::uint32_t>(body.size()), static_cast<std::uint32_t>(payload.size())}.to_bytes();
  Bytes8 out(h.size() + body.size() + payload.size());
  auto at = std::copy(h.begin(), h.end(), out.begin());
  at = std::copy(body.begin(), body.end(), at);
  std::copy(payload.begin(), payload.end(), at);
  return out;
}

void feed(int fd, const Bytes8& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

TEST(FramedMessages, PingIsTwelveBytesOnTheWire) {
  asio::io_context io;
  auto drain = testing::make_drain(io, LinkKind::Pipe);
  run(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await send_message(drain.write, ServerMsg::Ping{5})); }());
  Bytes8 wire(64);
  const auto n = ::read(drain.raw_read.get(), wire.data(), wire.size());
  wire.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_EQ(wire, (Bytes8{0x04, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x0C, 0x81, 0x05}));
}

TEST(FramedMessages, VideoFrameTravelsWithItsPayload) {
  asio::io_context io;
  auto link = testing::make_link(io, LinkKind::SocketPair);
  const Bytes8 main_stream(3000, 0x11);
  const Bytes8 aux_stream(700, 0x22);
  const ServerMsg::VideoFrame sent{.frame_id = 9,
                                   .pts_us = 1000,
                                   .keyframe = true,
                                   .damage = {{0, 0, 64, 32}},
                                   .data_len = 3000,
                                   .aux_len = 700};
  run(io, [&]() -> asio::awaitable<void> {
    const std::array<std::span<const std::uint8_t>, 2> chunks{std::span(main_stream), std::span(aux_stream)};
    EXPECT_TRUE(co_await send_frame(link.write, ServerMsg{sent}, chunks));
    EXPECT_TRUE(co_await send_message(link.write, ServerMsg::Ping{7}));
    FrameReader reader(std::move(link.read));
    auto msg = co_await recv_frame<ServerMsg>(reader);
    CO_ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<ServerMsg::VideoFrame>(*msg), sent);
    auto data = co_await read_payload(reader, sent.data_len);
    CO_ASSERT_TRUE(data);
    EXPECT_EQ(Bytes8(data->begin(), data->end()), main_stream);
    // The aux stream is left unread and discarded.
    auto next = co_await recv_frame<ServerMsg>(reader);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(std::get<ServerMsg::Ping>(*next).t, 7u);
  }());
}

TEST(FramedMessages, UnknownKindsAreSkippedWithTheirPayloads) {
  asio::io_context io;
  auto server_feed = testing::make_feed(io, LinkKind::Pipe);
  auto client_feed = testing::make_feed(io, LinkKind::Pipe);
  // Indices 13 and 99 are not ServerMsg kinds; 18 is not a ClientMsg kind. The payload
  // of the first would read as a frame if it were kept.
  const Bytes8 fake_frame = frame_bytes({0x82, 0x0C, 0x81, 0x06}, {});
  feed(server_feed.raw_write.get(), frame_bytes({0x82, 0x0D, 0x80}, fake_frame));
  feed(server_feed.raw_write.get(), frame_bytes({0x82, 0x18, 0x63, 0x80}, Bytes8(40000, 0xAA)));
  feed(server_feed.raw_write.get(), frame_bytes({0x82, 0x0C, 0x81, 0x05}, {}));
  feed(client_feed.raw_write.get(), frame_bytes({0x82, 0x12, 0x81, 0x01}, fake_frame));
  feed(client_feed.raw_write.get(), frame_bytes({0x82, 0x0B, 0x81, 0x03}, {}));  // ClientMsg::Ping
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader server_reader(std::move(server_feed.read));
    auto msg = co_await recv_frame<ServerMsg>(server_reader);
    CO_ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<ServerMsg::Ping>(*msg).t, 5u);
    FrameReader client_reader(std::move(client_feed.read));
    auto cmsg = co_await recv_frame<ClientMsg>(client_reader);
    CO_ASSERT_TRUE(cmsg);
    EXPECT_EQ(std::get<ClientMsg::Ping>(*cmsg).t, 3u);
  }());
}

TEST(FramedMessages, DecodeFailuresOfKnownKindsEndTheReceive) {
  struct Case {
    const char* name;
    Bytes8 body;
    const char* text;  // empty: the message is read
  };
  const std::vector<Case> cases{
      // ClipboardRequest whose ClipboardItem kind is 5: unknown, but inside a known message.
      {"unknown inner variant", {0x82, 0x06, 0x83, 0x01, 0x02, 0x82, 0x05, 0x81, 0x61, 0x78}, "decode: unknown enum variant 5"},
      {"empty body", {}, "decode: "},
      {"bytes after the message are ignored", {0x82, 0x0C, 0x81, 0x05, 0xFF, 0x00}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto in = testing::make_feed(io, LinkKind::SocketPair);
    feed(in.raw_write.get(), frame_bytes(c.body, {}));
    auto r = run(io, [&]() -> asio::awaitable<Result<ServerMsg>> {
      FrameReader reader(std::move(in.read));
      co_return co_await recv_frame<ServerMsg>(reader);
    }());
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TransportError::Kind::Decode);
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    }
  }
}

TEST(UnknownMessageRule, HoldsOnlyForAnUnknownIndexRightAfterTheOuterHeader) {
  using proto::DecodeError;
  struct Case {
    const char* name;
    Bytes8 body;
    DecodeError error;
    bool unknown;
  };
  const std::vector<Case> cases{
      {"definite array", {0x82, 0x0D, 0x80}, DecodeError::unknown_variant(13, 1, "ServerMsg"), true},
      {"indefinite array", {0x9F, 0x0D, 0x80, 0xFF}, DecodeError::unknown_variant(13, 1, "ServerMsg"), true},
      {"wide index", {0x82, 0x19, 0x01, 0x00, 0x80}, DecodeError::unknown_variant(256, 1, "ServerMsg"), true},
      {"deeper position", {0x82, 0x06, 0x83, 0x01, 0x02, 0x82, 0x05, 0x80},
       DecodeError::unknown_variant(5, 6, "ClipboardItem"), false},
      {"no position", {0x82, 0x0D, 0x80}, [] {
         auto e = DecodeError::unknown_variant(13, 1, "ServerMsg");
         e.position.reset();
         return e;
       }(), false},
      {"other kind", {0x82, 0x0D, 0x80}, DecodeError::end_of_input(1), false},
      {"body not an array", {0x0D}, DecodeError::unknown_variant(13, 1, "ServerMsg"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unknown_message(c.body, c.error), c.unknown) << c.name;
}

}  // namespace
}  // namespace ovrin::transport
