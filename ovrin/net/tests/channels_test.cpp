// The channels between the window and a network thread, the keymap watch, the frame pool
// and the session's pure decisions.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ovrin-net/network_thread.hpp"
#include "session_error.hpp"
#include "stream_state.hpp"

namespace ovrin::net {
namespace {

// A one-row frame of width*4 bytes taken from `pool`, so the width alone tells the pictures apart
// in the checks.
FrameItem picture(std::shared_ptr<FramePool> pool, std::uint32_t width) {
  return FrameItem{DecodedFrame{PooledFrame(std::vector<std::uint8_t>(width * 4), std::move(pool), width, 1)}, {}};
}

// The channel holds two pictures, and a third comes back in `refused` with outcome Full so the
// sender keeps its buffer. After the sender goes, the receiver reports disconnected only once the
// picture still queued has been taken.
TEST(FramesChannel, HoldsTwoHandsTheThirdBackAndDropsWhenClosed) {
  auto pool = FramePool::create();
  auto [tx, rx] = make_frames_channel();
  EXPECT_EQ(tx.try_send(picture(pool, 1)).outcome, FrameSender::Sent::Accepted);
  EXPECT_EQ(tx.try_send(picture(pool, 2)).outcome, FrameSender::Sent::Accepted);
  auto full = tx.try_send(picture(pool, 3));
  EXPECT_EQ(full.outcome, FrameSender::Sent::Full);
  ASSERT_TRUE(full.refused);
  EXPECT_EQ(std::get<PooledFrame>(full.refused->frame).width(), 3u);
  EXPECT_EQ(std::get<PooledFrame>(rx.try_recv()->frame).width(), 1u);
  EXPECT_FALSE(rx.disconnected());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.disconnected()) << "one picture still waits";
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.disconnected());
}

// With the receiver gone, try_send reports Closed and the picture's 8x1x4 = 32-byte buffer returns
// to the pool as a spare.
TEST(FramesChannel, AClosedWindowDropsThePictureIntoItsPool) {
  auto pool = FramePool::create();
  auto [tx, rx] = make_frames_channel();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(picture(pool, 8)).outcome, FrameSender::Sent::Closed);
  EXPECT_EQ(pool->spare_capacities(), std::vector<std::size_t>{32});
}

// The pool keeps three spares, and a returned buffer replaces the smallest spare only when larger.
// So 12 MB displaces the 8 MB spare, while a later 8 MB, or a 12 MB equal to the smallest, is
// freed. take(14 MB) uses a 16 MB spare resized to 14 MB, keeping its 16 MB capacity and leaving
// two spares.
TEST(FramePool, KeepsThreeSparesAndTradesOnlyForLarger) {
  constexpr std::size_t MB = 1 << 20;
  auto pool = FramePool::create();
  for (const std::size_t size : {8 * MB, 16 * MB, 16 * MB}) pool->give_back(std::vector<std::uint8_t>(size));
  pool->give_back(std::vector<std::uint8_t>(12 * MB));
  EXPECT_EQ(pool->spare_capacities(), (std::vector<std::size_t>{12 * MB, 16 * MB, 16 * MB}));
  pool->give_back(std::vector<std::uint8_t>(8 * MB));
  pool->give_back(std::vector<std::uint8_t>(12 * MB));  // equal to the smallest: freed
  EXPECT_EQ(pool->spare_capacities(), (std::vector<std::size_t>{12 * MB, 16 * MB, 16 * MB}));
  auto taken = pool->take(14 * MB);  // the first that fits, cut to size
  EXPECT_EQ(taken.size(), 14 * MB);
  EXPECT_EQ(taken.capacity(), 16 * MB);
  EXPECT_EQ(pool->spare_capacities().size(), 2u);
}

// The PooledFrame holds a share of the pool, so the pool lives until the last picture made from it
// is gone, after the session's own pointer was dropped.
TEST(FramePool, APictureOutlivingItsSessionFreesThePoolLast) {
  std::weak_ptr<FramePool> watch;
  std::optional<PooledFrame> held;
  {
    auto pool = FramePool::create();
    watch = pool;
    held.emplace(std::vector<std::uint8_t>(64), pool, 4, 4);
  }
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

// The receiver subscribed after "one", so the first poll finds no change. Two publishes between
// polls reach the receiver as one change reading the newest text, "three". Resetting the publisher
// makes changed() yield false, which ends the loop.
TEST(KeymapWatch, ReceiversSeeTheNewestTextAndThePublisherLeaving) {
  asio::io_context io;
  std::optional<KeymapPublisher> publisher(std::in_place);
  publisher->publish("one");
  KeymapReceiver receiver = publisher->subscribe();  // has seen "one"
  std::vector<std::string> seen;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (co_await receiver.changed()) seen.push_back(receiver.read_and_mark_seen());
    ended = true;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  publisher->publish("two");
  publisher->publish("three");
  io.poll();
  EXPECT_EQ(seen, std::vector<std::string>{"three"});
  publisher.reset();
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(SessionErrors, ServerCodesMapOntoHowTheAttemptEnds) {
  struct Case {
    std::uint16_t code;
    SessionError::Kind kind;
    std::string text;
  };
  // 1 and 255 are the ends of the incompatible range and 257 is host-ended. Their neighbours 0,
  // 256 and 258 fall through to the formatted message.
  for (const auto& c : std::vector<Case>{{1, SessionError::Kind::Incompatible, "m"},
                                         {255, SessionError::Kind::Incompatible, "m"},
                                         {257, SessionError::Kind::EndedByHost, "m"},
                                         {0, SessionError::Kind::Message, "server error 0: m"},
                                         {256, SessionError::Kind::Message, "server error 256: m"},
                                         {258, SessionError::Kind::Message, "server error 258: m"}}) {
    const auto error = session_error_from_server(c.code, "m");
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.text(), c.text) << c.code;
  }
  // context changes only the text; the kind stays EndedByHost.
  auto wrapped = SessionError::ended_by_host("bye").context("write to server");
  EXPECT_EQ(wrapped.text(), "write to server");
  EXPECT_EQ(wrapped.kind(), SessionError::Kind::EndedByHost);
}

// The error a component failed with stays typed under the context the session adds; the
// text shown is the outermost message.
TEST(SessionErrors, ComponentErrorsStayTypedUnderContext) {
  const auto refused = std::make_error_code(std::errc::connection_refused);
  const auto io = SessionError::io(refused).context("connect");
  EXPECT_EQ(io.kind(), SessionError::Kind::Io);
  EXPECT_EQ(io.text(), "connect");
  EXPECT_EQ(io.cause_text(), refused.message());
  ASSERT_TRUE(std::holds_alternative<std::error_code>(io.typed_cause()));
  EXPECT_EQ(std::get<std::error_code>(io.typed_cause()), refused);

  // The cause text comes from the codec error's text(), which here reads "unsupported: odd width";
  // with no context added, that is also the error's text.
  const auto decoder = SessionError::decoder({sw::CpuCodecError::Kind::Unsupported, "odd width"});
  EXPECT_EQ(decoder.kind(), SessionError::Kind::Decoder);
  EXPECT_EQ(decoder.text(), "unsupported: odd width");
  const auto* codec = std::get_if<sw::CpuCodecError>(&decoder.typed_cause());
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->kind, sw::CpuCodecError::Kind::Unsupported);

  // A plain message starts from no component error, so its typed cause stays monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(SessionError::message("plain").typed_cause()));
}

// The window stops reading a tab's events after the four that end an attempt, and the
// session hands exactly the clipboard's commands to its clipboard state.
TEST(WindowChannels, EachEventAndCommandKindKnowsItsRole) {
  const std::vector<std::pair<UiEvent, bool>> events = {
      {UiEvent::Connected{}, false},        {UiEvent::Stats{}, false},       {UiEvent::CursorShape{}, false},
      {UiEvent::RemoteOffer{}, false},      {UiEvent::LocalRequest{}, false}, {UiEvent::Transfer{}, false},
      {UiEvent::ConnectionFailed{}, true},  {UiEvent::Incompatible{}, true}, {UiEvent::EndedByHost{}, true},
      {UiEvent::Disconnected{}, true}};
  // Each pair gives a kind and whether is_terminal must be true; the printed index names the
  // failing alternative.
  for (const auto& [event, terminal] : events) EXPECT_EQ(event.is_terminal(), terminal) << event.index();
  const std::vector<std::pair<UiCommand, bool>> commands = {
      {UiCommand::Send{proto::ClientMsg::RequestKeyframe{}}, false},
      {UiCommand::Zoom{}, false},
      {UiCommand::LocalOfferWithdrawn{}, true},
      {UiCommand::RemoteOfferSeen{}, true},
      {UiCommand::LocalOffer{}, true},
      {UiCommand::Paste{}, true},
      {UiCommand::CancelTransfer{}, true}};
  // Send and Zoom are the only commands here that stay out of the clipboard state.
  for (const auto& [command, clipboard] : commands) EXPECT_EQ(command.is_clipboard(), clipboard) << command.index();
}

TEST(SessionDecisions, LabelAndCursor) {
  EXPECT_EQ(pipeline_label(proto::VideoTier::Gpu, false), "GPU\u2192CPU");
  EXPECT_EQ(pipeline_label(std::nullopt, false), "?\u2192CPU");
  EXPECT_EQ(pipeline_label(std::nullopt, true), "?\u2192GPU");
  // The cases read as width, height and argb_len in the second, third and last places. 1024x1024
  // with 4194304 bytes passes; 1025 wide fails the size bound, 2x2 with 15 bytes fails the length,
  // 0x0 fails the lower bound, and a right size with 0 bytes fails the length.
  EXPECT_TRUE(cursor_shape_well_formed({1, 1024, 1024, 0, 0, 4194304}));
  EXPECT_FALSE(cursor_shape_well_formed({1, 1025, 1, 0, 0, 4100}));
  EXPECT_FALSE(cursor_shape_well_formed({1, 2, 2, 0, 0, 15}));
  EXPECT_FALSE(cursor_shape_well_formed({1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(cursor_shape_well_formed({1, 1024, 1024, 0, 0, 0}));
}

}  // namespace
}  // namespace ovrin::net
