// The frame layer: wire layout, limits, end of stream, payload reads, zero copy and
// receives abandoned part-way.

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ovrin-transport/framed.hpp"
#include "ovrin-transport/messages.hpp"
#include "ovrin-transport/select.hpp"
#include "alloc_counter.hpp"
#include "test_support.hpp"

namespace ovrin::transport {
namespace {

using testing::Feed;
using testing::Link;
using testing::LinkKind;
using testing::make_drain;
using testing::make_feed;
using testing::make_link;
using testing::run;

using Bytes8 = std::vector<std::uint8_t>;

Bytes8 to_vector(const Bytes& b) { return Bytes8(b.begin(), b.end()); }

// Everything a raw descriptor holds right now (it must not block: tests call it after
// the writer finished).
Bytes8 drain_now(int fd) {
  Bytes8 out;
  int pending = 0;
  // FIONREAD reports how many bytes can be read now, so the loop never waits for more. It ends
  // when nothing is pending or a read returns 0 or -1.
  while (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
    const auto old = out.size();
    out.resize(old + static_cast<std::size_t>(pending));
    const auto n = ::read(fd, out.data() + old, static_cast<std::size_t>(pending));
    // A failed read (-1) is clamped to 0, so the unfilled tail is dropped before the loop ends.
    out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  return out;
}

// Loops because write may accept fewer bytes than asked. A failing ASSERT_GT returns from this
// helper only, not from the calling test.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The expected bytes below show the layout: body length, then payload length, each four bytes
// little-endian.
Bytes8 header_bytes(std::uint32_t body_len, std::uint32_t payload_len) {
  auto h = FrameHeader{body_len, payload_len}.to_bytes();
  return Bytes8(h.begin(), h.end());
}

class FrameOverLink : public ::testing::TestWithParam<LinkKind> {};

std::string link_param_name(const ::testing::TestParamInfo<LinkKind>& p) { return testing::link_name(p.param); }

TEST_P(FrameOverLink, HeaderBodyAndChunksGoOutInOrder) {
  asio::io_context io;
  auto drain = make_drain(io, GetParam());
  const Bytes8 body{0x82, 0x0C, 0x81, 0x05};
  const Bytes8 a{1, 2, 3};
  const Bytes8 b{4, 5};
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await send_frame_body(drain.write, body));
    // The empty middle chunk adds no bytes, so the second frame's payload is 1,2,3,4,5 with length
    // 5 (3 + 0 + 2).
    std::array<std::span<const std::uint8_t>, 3> chunks{std::span(a), std::span<const std::uint8_t>(), std::span(b)};
    EXPECT_TRUE(co_await send_frame_body(drain.write, body, chunks));
  }());
  // Each frame is an 8-byte header, then the body, then the chunks. The first frame has
  // payload_len 0; the second has 5.
  const Bytes8 expected{0x04, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x0C, 0x81, 0x05,  // no chunks: payload_len 0
                        0x04, 0, 0, 0, 0x05, 0, 0, 0, 0x82, 0x0C, 0x81, 0x05, 1, 2, 3, 4, 5};
  // Read only after run returns, when both frames have been written.
  EXPECT_EQ(drain_now(drain.raw_read.get()), expected);
}

// Frames of several sizes survive the trip, and unread payload is discarded by the next
// receive (as when a caller reads only the main stream of a video frame).
TEST_P(FrameOverLink, RoundTripDiscardsUnreadPayload) {
  asio::io_context io;
  auto link = make_link(io, GetParam());
  // A payload of more than three MIN_READs, and not a multiple of it.
  Bytes8 big(3 * FrameReader::MIN_READ + 17);
  // iota gives neighbouring bytes distinct values, wrapping at 256, so shifted or reordered bytes
  // are caught.
  std::iota(big.begin(), big.end(), std::uint8_t{7});
  const Bytes8 body1{1, 2, 3};
  const Bytes8 body2(5000, 0xAB);
  const Bytes8 body3{9};
  // Each frame carries both chunks as payload: big, then body1's three bytes.
  const std::array<std::span<const std::uint8_t>, 2> chunks{std::span(big), std::span(body1)};
  // The frames are bigger than a pipe's buffer: the sender runs beside the receiver.
  auto send_all = [&]() -> asio::awaitable<Result<void>> {
    EXPECT_TRUE(co_await send_frame_body(link.write, body1, chunks));
    EXPECT_TRUE(co_await send_frame_body(link.write, body2, chunks));
    co_return co_await send_frame_body(link.write, body3);
  };
  std::optional<Result<void>> sent;
  run(io, [&]() -> asio::awaitable<void> {
    // spawn_into runs the sender beside this coroutine and stores its result in sent.
    testing::spawn_into(io, send_all(), sent);
    FrameReader reader(std::move(link.read));
    auto r1 = co_await recv_frame_body(reader);
    EXPECT_EQ(to_vector(*r1), body1);
    auto main_part = co_await read_payload(reader, static_cast<std::uint32_t>(big.size()));
    EXPECT_EQ(to_vector(*main_part), big);
    // The aux part (body1's bytes) stays unread.
    auto r2 = co_await recv_frame_body(reader);
    EXPECT_EQ(to_vector(*r2), body2);
    // Reading only 100 bytes leaves big.size() + 3 - 100 bytes for the next receive to skip.
    auto first = co_await read_payload(reader, 100);
    EXPECT_EQ(Bytes8(first->begin(), first->end()), Bytes8(big.begin(), big.begin() + 100));
    // Unread: most of the payload, bigger than one read.
    auto r3 = co_await recv_frame_body(reader);
    EXPECT_EQ(to_vector(*r3), body3);
    // A frame without chunks has payload_left 0, so a zero-byte read returns empty Bytes rather
    // than an overrun.
    auto empty = co_await read_payload(reader, 0);
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }());
  // The sender must have finished, and finished without error.
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
}

INSTANTIATE_TEST_SUITE_P(Links, FrameOverLink, ::testing::Values(LinkKind::Pipe, LinkKind::SocketPair),
                         link_param_name);

TEST(FrameOverTcp, SplitSocketCarriesFramesBothWays) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free loopback port; local_endpoint then gives the real one.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  // split_tcp duplicates each socket into a read and a write descriptor and closes the original,
  // so both sockets are moved in.
  auto a = split_tcp(std::move(client));
  auto b = split_tcp(std::move(server));
  ASSERT_TRUE(a && b);
  const Bytes8 ping{0x82, 0x0C, 0x81, 0x05};
  const Bytes8 payload(100000, 0x5A);
  std::optional<Result<void>> sent;
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader a_reader(std::move(a->read));
    FrameReader b_reader(std::move(b->read));
    const std::array<std::span<const std::uint8_t>, 1> chunks{std::span(payload)};
    // The payload is bigger than the socket buffers, so the write must wait for the read.
    testing::spawn_into(io, send_frame_body(a->write, ping, chunks), sent);
    auto body = co_await recv_frame_body(b_reader);
    EXPECT_EQ(to_vector(*body), ping);
    auto got = co_await read_payload(b_reader, static_cast<std::uint32_t>(payload.size()));
    EXPECT_EQ(to_vector(*got), payload);
    // The reverse direction checks b's write half and a's read half, the other duplicate of each
    // socket.
    EXPECT_TRUE(co_await send_frame_body(b->write, ping));
    auto back = co_await recv_frame_body(a_reader);
    EXPECT_EQ(to_vector(*back), ping);
  }());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
}

// Memory that reads as zeros without being touched, for the largest payloads.
struct ZeroMapping {
  // Anonymous private pages read as zeros and take no real memory while only read, so chunks at
  // the 64 MiB limit cost little.
  explicit ZeroMapping(std::size_t n) : size(n) {
    data = static_cast<std::uint8_t*>(::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~ZeroMapping() { ::munmap(data, size); }
  ZeroMapping(const ZeroMapping&) = delete;
  ZeroMapping& operator=(const ZeroMapping&) = delete;
  std::span<const std::uint8_t> span(std::size_t n) const { return {data, n}; }
  std::uint8_t* data;
  std::size_t size;
};

TEST(FrameLimits, SenderRefusesOversizeBeforeWritingAnything) {
  asio::io_context io;
  auto drain = make_drain(io, LinkKind::SocketPair);
  // One byte past the largest chunk, so the "chunk one over" case can take MAX_PAYLOAD_READ + 1
  // bytes.
  ZeroMapping zeros(std::size_t{MAX_PAYLOAD_READ} + 1);
  const Bytes8 small{0x80};
  const Bytes8 too_big_body(std::size_t{MAX_BODY_LEN} + 1);
  const auto max_chunk = zeros.span(MAX_PAYLOAD_READ);
  const auto one = std::span(small);

  struct Case {
    const char* name;
    std::span<const std::uint8_t> body;
    std::vector<std::span<const std::uint8_t>> chunks;
    TransportError::Kind kind;
    std::uint32_t len;
  };
  // "body first" has both body and chunk too large, and the body is reported, so the body is
  // checked first. "total one over" has every chunk within the limit but sums to 2 * 67108864 + 1
  // = 134217729.
  const std::vector<Case> cases{
      {"body one over", too_big_body, {}, TransportError::Kind::BodyTooLarge, 1048577},
      {"body first", too_big_body, {zeros.span(MAX_PAYLOAD_READ + 1)}, TransportError::Kind::BodyTooLarge, 1048577},
      {"chunk one over", small, {zeros.span(MAX_PAYLOAD_READ + 1)}, TransportError::Kind::PayloadTooLarge, 67108865},
      {"total one over", small, {max_chunk, max_chunk, one}, TransportError::Kind::PayloadTooLarge, 134217729},
  };
  run(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await send_frame_body(drain.write, c.body, c.chunks);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
      EXPECT_EQ(r.error().len(), c.len) << c.name;
    }
  }());
  // Nothing reached the socket: every limit is checked before the header is built.
  EXPECT_TRUE(drain_now(drain.raw_read.get()).empty());
}

TEST(FrameLimits, LargestBodyAndPayloadPass) {
  asio::io_context io;
  auto link = make_link(io, LinkKind::SocketPair);
  ZeroMapping zeros(MAX_PAYLOAD_READ);
  Bytes8 body(MAX_BODY_LEN, 0x11);
  // Marking the last byte shows that the body arrived to its very end.
  body.back() = 0x22;
  std::optional<Result<void>> sent;
  run(io, [&]() -> asio::awaitable<void> {
    // Two largest chunks make a payload of exactly 134217728 bytes. It passes, while one byte more
    // fails in the sender test.
    const std::array<std::span<const std::uint8_t>, 2> chunks{zeros.span(MAX_PAYLOAD_READ),
                                                              zeros.span(MAX_PAYLOAD_READ)};
    testing::spawn_into(io, send_frame_body(link.write, body, chunks), sent);
    FrameReader reader(std::move(link.read));
    auto got = co_await recv_frame_body(reader);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), body.size());
    EXPECT_EQ((*got)[body.size() - 1], 0x22);
    for (int i = 0; i < 2; ++i) {
      // Each read is at the per-read limit, which read_payload accepts.
      auto part = co_await read_payload(reader, MAX_PAYLOAD_READ);
      CO_ASSERT_TRUE(part);
      EXPECT_EQ(part->size(), MAX_PAYLOAD_READ);
    }
  }());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
}

TEST(FrameLimits, ReceiverRefusesOversizeHeaders) {
  struct Case {
    std::uint32_t body_len;
    std::uint32_t payload_len;
    TransportError::Kind kind;
    std::uint32_t len;
  };
  // 1048577 is one past the body limit and 134217729 one past the payload limit.
  const Case cases[] = {
      {1048577, 134217729, TransportError::Kind::BodyTooLarge, 1048577},  // the body check comes first
      {10, 134217729, TransportError::Kind::PayloadTooLarge, 134217729},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto feed = make_feed(io, LinkKind::Pipe);
    // Only the header is written; the receiver refuses after reading it, without waiting for a
    // body.
    write_all(feed.raw_write.get(), header_bytes(c.body_len, c.payload_len));
    auto r = run(io, [&]() -> asio::awaitable<Result<Bytes>> {
      FrameReader reader(std::move(feed.read));
      co_return co_await recv_frame_body(reader);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().len(), c.len);
  }
}

TEST(FramePayload, OverrunAndOversizeReadsConsumeNothing) {
  asio::io_context io;
  auto feed = make_feed(io, LinkKind::Pipe);
  // A one-byte body (0x80) followed by four payload bytes.
  Bytes8 frame = header_bytes(1, 4);
  frame.insert(frame.end(), {0x80, 1, 2, 3, 4});
  write_all(feed.raw_write.get(), frame);
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader reader(std::move(feed.read));
    EXPECT_TRUE(co_await recv_frame_body(reader));
    auto over = co_await read_payload(reader, 10);
    CO_ASSERT_TRUE(!over);
    EXPECT_EQ(over.error().kind(), TransportError::Kind::PayloadOverrun);
    EXPECT_EQ(over.error().asked(), 10u);
    EXPECT_EQ(over.error().left(), 4u);
    EXPECT_EQ(over.error().text(), "read 10 payload bytes, but the frame has 4 left");
    // MAX_PAYLOAD_READ + 1 is also more than the four bytes left, yet PayloadTooLarge is reported
    // because that check comes first.
    auto huge = co_await read_payload(reader, MAX_PAYLOAD_READ + 1);
    CO_ASSERT_TRUE(!huge);
    EXPECT_EQ(huge.error().kind(), TransportError::Kind::PayloadTooLarge);
    EXPECT_EQ(huge.error().len(), 67108865u);
    // Both failed reads left payload_left at 4, so the whole payload is still there.
    auto rest = co_await read_payload(reader, 4);
    EXPECT_EQ(to_vector(*rest), (Bytes8{1, 2, 3, 4}));
  }());
}

TEST(FrameClosed, EndOfStreamAnywhereIsClosed) {
  // Header 8 + body 3 + payload 5 makes a 16-byte frame.
  Bytes8 frame = header_bytes(3, 5);
  frame.insert(frame.end(), {0x83, 0, 0, 1, 2, 3, 4, 5});
  struct Case {
    const char* name;
    std::size_t sent;    // bytes of `frame` written before the stream ends
    bool after_body;     // the receive whose failure is checked comes after a good one
  };
  // Byte counts: 5 is inside the 8-byte header; 9 is one body byte; 11 ends exactly after the
  // body; 12 is one payload byte. In the last case, the next receive must skip five bytes but only
  // one arrives.
  const Case cases[] = {
      {"between frames", 0, false},
      {"inside the header", 5, false},
      {"inside the body", 9, false},
      {"inside the payload", 11, true},
      {"while skipping the payload", 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto feed = make_feed(io, LinkKind::SocketPair);
    write_all(feed.raw_write.get(), std::span(frame).first(c.sent));
    // Closing the writing end ends the stream; the reader sees end of file, which becomes Closed.
    feed.raw_write.reset();
    run(io, [&]() -> asio::awaitable<void> {
      FrameReader reader(std::move(feed.read));
      Result<Bytes> r = tl::unexpected(TransportError::closed());
      if (c.after_body) {
        EXPECT_TRUE(co_await recv_frame_body(reader));
        if (c.sent == 11) {
          r = co_await read_payload(reader, 5);
        } else {
          r = co_await recv_frame_body(reader);
        }
      } else {
        r = co_await recv_frame_body(reader);
      }
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind(), TransportError::Kind::Closed);
      EXPECT_EQ(r.error().text(), "connection closed");
    }());
  }
}

TEST(FrameZeroCopy, SendCopiesNoPayloadAndReadsHandOutSlices) {
  // The receiver runs on its own thread, so that only the sender's allocations count.
  asio::io_context send_io;
  asio::io_context recv_io;
  // The halves get duplicates, so raw_read and raw_write still own and close their own
  // descriptors.
  auto [raw_read, raw_write] = testing::raw_pair(LinkKind::SocketPair);
  auto write = WriteHalf::from_fd(send_io.get_executor(), ::dup(raw_write.get()));
  auto read = ReadHalf::from_fd(recv_io.get_executor(), ::dup(raw_read.get()));
  ASSERT_TRUE(write && read);
  const std::size_t payload_len = 4 << 20;
  Bytes8 payload(payload_len);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  const Bytes8 body{0x80};

  // Counting is per thread, so receiving on its own thread and io_context keeps the reader's
  // allocations out of the sum.
  std::thread receiver([&] {
    run(recv_io, [&]() -> asio::awaitable<void> {
      FrameReader reader(std::move(*read));
      auto b = co_await recv_frame_body(reader);
      auto first = co_await read_payload(reader, 1000);
      auto second = co_await read_payload(reader, static_cast<std::uint32_t>(payload_len - 1000));
      CO_ASSERT_TRUE(b && first && second);
      // Body and payload are handed out where they were read, one after the other.
      EXPECT_EQ(b->data() + b->size(), first->data());
      EXPECT_TRUE(std::equal(first->begin(), first->end(), payload.begin()));
      EXPECT_TRUE(std::equal(second->begin(), second->end(), payload.begin() + 1000));
    }());
  });
  std::size_t allocated_during_send = 0;
  run(send_io, [&]() -> asio::awaitable<void> {
    const std::array<std::span<const std::uint8_t>, 1> chunks{std::span(payload)};
    testing::start_counting_allocations();
    auto sent = co_await send_frame_body(*write, body, chunks);
    allocated_during_send = testing::stop_counting_allocations();
    EXPECT_TRUE(sent);
  }());
  receiver.join();
  // Coroutine frames and the piece list only; a copied payload would be 4 MiB.
  RecordProperty("allocated_during_send", static_cast<int>(allocated_during_send));
  // 16384 bytes leaves room for coroutine frames and the piece vector, far below the 4 MiB a
  // payload copy would take.
  EXPECT_LT(allocated_during_send, std::size_t{16384});
}

// A frame arriving one byte at a time, each byte only after the 1 ms timer has won the
// select once more: every abandoned receive keeps what it read, and the frame arrives
// intact.
TEST(FrameCancel, DribbledFrameSurvivesAbandonedReceives) {
  asio::io_context io;
  auto feed = make_feed(io, LinkKind::Pipe);
  const Bytes8 payload{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
  const proto::ServerMsg::VideoFrame sent{.frame_id = 77,
                                          .pts_us = 123456,
                                          .keyframe = true,
                                          .damage = {{0, 0, 1920, 1080}},
                                          .data_len = 4,
                                          .aux_len = 2};
  Bytes8 body;
  proto::encode_server_msg(sent, body);
  Bytes8 frame = header_bytes(static_cast<std::uint32_t>(body.size()), static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  frame.insert(frame.end(), payload.begin(), payload.end());

  std::atomic<int> abandoned = 0;
  std::thread dribbler([&] {
    // The limit is a safety net for a receive that never comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint8_t byte : frame) {
      // The dribbler writes each byte only after the counter has moved past the value it saw, so
      // at least one receive has timed out first.
      const int seen = abandoned;
      while (abandoned == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      write_all(feed.raw_write.get(), std::span(&byte, 1));
    }
  });
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader reader(std::move(feed.read));
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(1));
      // A receive that loses to the 1 ms timer is cancelled. Its bytes stay in reader for the next
      // attempt.
      auto r = co_await select(recv_frame<proto::ServerMsg>(reader), timer.async_wait(asio::experimental::deferred));
      if (r.index() == 1) {
        ++abandoned;
        continue;
      }
      // The receive won, and its Result is taken from the first alternative.
      auto& got = std::get<1>(std::get<0>(r));
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(std::get<proto::ServerMsg::VideoFrame>(*got), sent);
      break;
    }
    // The payload is read in two parts, data_len 4 then aux_len 2, and each part is raced against
    // the timer too.
    for (std::uint32_t part : {sent.data_len, sent.aux_len}) {
      for (;;) {
        timer.expires_after(std::chrono::milliseconds(1));
        auto r = co_await select(read_payload(reader, part), timer.async_wait(asio::experimental::deferred));
        if (r.index() == 1) {
          ++abandoned;
          continue;
        }
        auto& got = std::get<1>(std::get<0>(r));
        CO_ASSERT_TRUE(got);
        // The aux part starts after the data part's four bytes.
        const auto offset = part == sent.data_len ? 0 : sent.data_len;
        EXPECT_EQ(to_vector(*got), Bytes8(payload.begin() + offset, payload.begin() + offset + part));
        break;
      }
    }
  }());
  dribbler.join();
  // At least one timeout comes before each byte, so abandonments number at least the frame's byte
  // count.
  EXPECT_GE(abandoned, static_cast<int>(frame.size()));
}

// Receives racing a branch that completes in the same turn, in both start orders: when
// the receive loses, whatever it read stays in the reader; when it wins, the select hands
// its result out. Either way every frame and payload arrives exactly once.
TEST(FrameCancel, ReceivesRacingAnotherBranchLoseNothing) {
  asio::io_context io;
  auto link = make_link(io, LinkKind::SocketPair);
  constexpr auto deferred = asio::experimental::deferred;
  int lost_races = 0;
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader reader(std::move(link.read));
    // first = i % 2 alternates which branch the select starts first, so both start orders are
    // covered.
    for (std::uint8_t i = 0; i < 40; ++i) {
      const Bytes8 body{0x82, 0x0C, 0x81, i};
      const Bytes8 payload{i, static_cast<std::uint8_t>(i + 1)};
      const std::array<std::span<const std::uint8_t>, 1> chunks{std::span(payload)};
      EXPECT_TRUE(co_await send_frame_body(link.write, body, chunks));
      const std::size_t first = i % 2;

      Result<Bytes> got_body = tl::unexpected(TransportError::closed());
      // The posted branch completes without waiting on I/O, so it can beat a receive whose bytes
      // are already buffered.
      auto raced = co_await select_from(first, recv_frame_body(reader), asio::post(io, deferred));
      if (raced.index() == 0) {
        got_body = std::move(std::get<1>(std::get<0>(raced)));
      } else {
        ++lost_races;
        // After a lost race, a new receive must still yield the same body, which shows the first
        // one consumed nothing it did not hand out.
        got_body = co_await recv_frame_body(reader);
      }
      CO_ASSERT_TRUE(got_body);
      EXPECT_EQ(to_vector(*got_body), body);

      Result<Bytes> got_payload = tl::unexpected(TransportError::closed());
      auto raced_payload = co_await select_from(first, read_payload(reader, 2), asio::post(io, deferred));
      if (raced_payload.index() == 0) {
        got_payload = std::move(std::get<1>(std::get<0>(raced_payload)));
      } else {
        ++lost_races;
        got_payload = co_await read_payload(reader, 2);
      }
      CO_ASSERT_TRUE(got_payload);
      EXPECT_EQ(to_vector(*got_payload), payload);
    }
  }());
  // At least one race was lost, so the losing path actually ran.
  EXPECT_GT(lost_races, 0);
}

// The process's own standard streams as halves: descriptors 0 and 1 are duplicated, so
// they can be restored at once.
TEST(StdioHalves, CarryFrames) {
  asio::io_context io;
  auto [in_read, in_write] = testing::raw_pair(LinkKind::Pipe);
  auto [out_read, out_write] = testing::raw_pair(LinkKind::SocketPair);
  // Copies of 0 and 1 let the real standard streams be put back afterwards.
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ::dup2(in_read.get(), 0);
  ::dup2(out_write.get(), 1);
  // stdio_halves duplicates 0 and 1 at once, so restoring them right after leaves the halves on
  // the test's pipe and socket.
  auto halves = stdio_halves(io.get_executor());
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  // Closing the test's own ends leaves the halves' duplicates as the only holders of those
  // descriptors.
  in_read.reset();
  out_write.reset();
  ASSERT_TRUE(halves) << halves.error().text();

  const Bytes8 body{0x82, 0x0C, 0x81, 0x05};
  // A header for a four-byte body with no payload, followed by that body.
  write_all(in_write.get(), header_bytes(4, 0));
  write_all(in_write.get(), body);
  run(io, [&]() -> asio::awaitable<void> {
    FrameReader reader(std::move(halves->read));
    auto got = co_await recv_frame_body(reader);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(to_vector(*got), body);
    EXPECT_TRUE(co_await send_frame_body(halves->write, body));
  }());
  Bytes8 expected = header_bytes(4, 0);
  expected.insert(expected.end(), body.begin(), body.end());
  // The frame is echoed byte for byte through the write half made from descriptor 1.
  EXPECT_EQ(drain_now(out_read.get()), expected);

  ::close(saved_in);
  ::close(saved_out);
}

TEST(TransportErrorText, EachKindHasItsText) {
  struct Case {
    TransportError error;
    const char* text;
  };
  // One case for each kind but Address. 4294967295, the largest uint32, is printed in full.
  const Case cases[] = {
      {TransportError::io(std::make_error_code(std::errc::broken_pipe)), "io: Broken pipe"},
      {TransportError::encode("bad"), "encode: bad"},
      {TransportError::decode(proto::DecodeError::end_of_input(3)), "decode: end of input bytes at position 3"},
      {TransportError::body_too_large(1048577), "frame body of 1048577 bytes exceeds the limit"},
      {TransportError::payload_too_large(4294967295u), "payload of 4294967295 bytes exceeds the limit"},
      {TransportError::payload_overrun(10, 4), "read 10 payload bytes, but the frame has 4 left"},
      {TransportError::closed(), "connection closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace ovrin::transport
