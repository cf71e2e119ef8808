// The frame path on its own: a decoder stand-in, clocks moved by hand.

#include <gtest/gtest.h>

#include <deque>

#include <asio/io_context.hpp>
#include <ovrin-log/log.hpp>

#include "decode_tier.hpp"
#include "frame_path.hpp"
#include "upscale.hpp"

namespace ovrin::net {
namespace {

using namespace std::chrono_literals;

// Every byte, all four BGRA channels, is `value`; the size_t cast keeps w*h*4 from being computed
// in 32 bits, so solid(2, 2, 1) is 16 bytes of 1.
proto::BgraFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return proto::BgraFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, value), w, h};
}

// Answers each decode with the next scripted outcome; flush hands out held pictures.
class ScriptedDecoder final : public PictureDecoder {
 public:
  // Each decode takes the front outcome, so a test queues one outcome for every frame it sends.
  std::deque<sw::Result<std::optional<proto::BgraFrame>>> decodes;
  std::deque<proto::BgraFrame> holding;

  sw::Result<std::optional<proto::BgraFrame>> decode(std::span<const std::uint8_t>,
                                                     std::optional<std::span<const std::uint8_t>>,
                                                     std::vector<std::uint8_t>&) override {
    auto next = std::move(decodes.front());
    decodes.pop_front();
    return next;
  }
  sw::Result<std::optional<proto::BgraFrame>> flush(std::vector<std::uint8_t>&) override {
    // An empty deque answers with no picture rather than an error.
    if (holding.empty()) return std::optional<proto::BgraFrame>{};
    auto picture = std::move(holding.front());
    holding.pop_front();
    return std::optional(std::move(picture));
  }
  [[nodiscard]] std::uint32_t held() const override { return static_cast<std::uint32_t>(holding.size()); }
};

struct Harness {
  Harness() : Harness(std::make_unique<ScriptedDecoder>()) {}
  // The raw decoder pointer is taken before ownership moves into FrameDecoder, so tests keep
  // scripting it afterwards. The first clock reads `now`, which tests advance by hand; the second
  // always returns 42, the value seen in each FrameAck below.
  explicit Harness(std::unique_ptr<ScriptedDecoder> d)
      : decoder(d.get()),
        channels(make_tab_channels()),
        out(transport::make_unbounded_channel<OutgoingMessage>()),
        path(std::move(channels.frames.sender), channels.events.sender, out.sender, FrameDecoder{std::move(d)},
             StreamGeometry{640, 480, 1500, 640, 480, 60, proto::ChromaMode::Single420},
             FrameClocks{[this] { return now; }, [] { return std::uint64_t{42}; }}) {}

  // Only the id and the byte count vary; the byte count is what the statistics turn into megabits.
  void frame(std::uint64_t id, std::uint32_t bytes) {
    path.on_video_frame(proto::ServerMsg::VideoFrame{id, 0, false, {}, bytes, 0}, {}, std::nullopt);
  }
  // Drains the outgoing channel without waiting, so each call returns only messages sent since the
  // previous one.
  std::vector<proto::ClientMsg> sent() {
    std::vector<proto::ClientMsg> out_msgs;
    while (auto m = out.receiver.try_recv()) out_msgs.push_back(std::move(m->msg));
    return out_msgs;
  }

  ScriptedDecoder* decoder;
  SteadyClock::time_point now{};
  TabChannels channels;
  transport::UnboundedChannel<OutgoingMessage> out;
  // Declared last so it is built after channels and out, whose senders its constructor takes.
  FramePath path;
};

TEST(FramePath, StatisticsAverageOverTheWindow) {
  Harness h;
  for (int i = 0; i < 150; ++i) h.decoder->decodes.emplace_back(std::optional(solid(2, 2, 1)));
  for (int i = 0; i < 150; ++i) {
    h.frame(static_cast<std::uint64_t>(i), i < 100 ? 33334 : 33332);
    (void)h.channels.frames.receiver.try_recv();
  }
  // The window is 2.5 s: 150 pictures give 150 / 2.5 = 60 fps, and 100 * 33334 + 50 * 33332 =
  // 5,000,000 bytes give 5e6 * 8 / 2.5 = 16 Mbit/s.
  h.now += 2500ms;
  h.path.statistics_tick("CPU\u2192CPU");
  auto event = h.channels.events.receiver.try_recv();
  ASSERT_TRUE(event);
  const auto& stats = std::get<UiEvent::Stats>(*event);
  EXPECT_EQ(stats.label, "CPU\u2192CPU");
  EXPECT_FLOAT_EQ(stats.fps, 60.0F);
  EXPECT_NEAR(stats.mbps, 16.0F, 1e-4);
  EXPECT_FLOAT_EQ(stats.decode_ms, 0.0F) << "the injected clock did not move during decodes";

  // A window with bytes but no pictures.
  h.decoder->decodes.emplace_back(std::optional<proto::BgraFrame>{});
  h.frame(200, 1000);
  h.now += 999ms;
  h.path.statistics_tick("x");
  EXPECT_FALSE(h.channels.events.receiver.try_recv()) << "less than a second: nothing";
  // At exactly 1000 ms the window is long enough, and it reports 0 fps because the only decode in
  // it gave no picture.
  h.now += 1ms;
  h.path.statistics_tick("x");
  event = h.channels.events.receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_FLOAT_EQ(std::get<UiEvent::Stats>(*event).fps, 0.0F);
  EXPECT_FLOAT_EQ(std::get<UiEvent::Stats>(*event).decode_ms, 0.0F);
}

TEST(FramePath, EveryFrameIsAcknowledgedAndAFailedOneAsksForAKeyframe) {
  Harness h;
  h.decoder->decodes.emplace_back(std::optional(solid(2, 2, 1)));
  h.decoder->decodes.emplace_back(tl::unexpected(sw::CpuCodecError{sw::CpuCodecError::Kind::Codec, "broken"}));
  h.decoder->decodes.emplace_back(std::optional<proto::BgraFrame>{});
  h.frame(1, 10);
  h.frame(2, 10);
  h.frame(3, 10);
  // The decode error is acknowledged first and followed by one RequestKeyframe; the decode that
  // returned no picture is still acknowledged.
  EXPECT_EQ(h.sent(), (std::vector<proto::ClientMsg>{proto::ClientMsg::FrameAck{1, 42}, proto::ClientMsg::FrameAck{2, 42},
                                                     proto::ClientMsg::RequestKeyframe{},
                                                     proto::ClientMsg::FrameAck{3, 42}}));
}

TEST(FramePath, HeldPicturesDrainOneAtATimeWithTheirOwnGeometry) {
  Harness h;
  // Two frames go in without a picture; the decoder holds them.
  h.decoder->decodes.emplace_back(std::optional<proto::BgraFrame>{});
  h.decoder->decodes.emplace_back(std::optional<proto::BgraFrame>{});
  h.frame(1, 10);
  h.frame(2, 10);
  h.decoder->holding = {solid(4, 2, 7), solid(4, 2, 8)};
  // The stream's geometry changes after they were queued.
  h.path.update_geometry(StreamGeometry{640, 480, 2000, 800, 600, 60, proto::ChromaMode::Single420});
  // With pictures held, idle stepping turns on and is due 150 ms after the current clock; each
  // step drains one and re-arms the same interval.
  EXPECT_TRUE(h.path.idle_enabled());
  EXPECT_EQ(h.path.idle_deadline(), h.now + 150ms);
  h.now += 150ms;
  h.path.idle_step();
  auto item = h.channels.frames.receiver.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<PooledFrame>(item->frame).data()[0], 7);
  // The picture carries the 640x480 stream and 1500 from before update_geometry, not the 800x600
  // and 2000 given afterwards.
  EXPECT_EQ(item->geometry, (FrameGeometry{640, 480, 640, 480, 1500})) << "the geometry queued with its frame";
  EXPECT_EQ(h.path.idle_deadline(), h.now + 150ms);
  h.path.idle_step();
  EXPECT_TRUE(h.channels.frames.receiver.try_recv());
  // Once nothing is held, idle stepping turns off.
  EXPECT_FALSE(h.path.idle_enabled());
  EXPECT_EQ(h.sent().size(), 2u) << "drained pictures are not acknowledged";
  h.now += 1s;
  h.path.statistics_tick("x");
  EXPECT_FLOAT_EQ(std::get<UiEvent::Stats>(*h.channels.events.receiver.try_recv()).fps, 0.0F) << "nor counted";
}

TEST(FramePath, FirstFrameIsLoggedOncePerSessionAcrossDecoders) {
  // An info filter lets the first-frame line reach stderr, where the capture counts it.
  ovrin::log::init(*ovrin::log::parse_filter("ovrin::net=info"), false);
  Harness h;
  ::testing::internal::CaptureStderr();
  h.decoder->decodes.emplace_back(std::optional(solid(2, 2, 1)));
  h.frame(1, 10);
  auto next = std::make_unique<ScriptedDecoder>();
  next->decodes.emplace_back(std::optional(solid(2, 2, 1)));
  // The new decoder and Dual420 geometry do not reset the first-frame flag, so frame 2's picture
  // is not logged again.
  h.path.replace_decoder(FrameDecoder{std::move(next)},
                         StreamGeometry{320, 240, 1000, 320, 240, 60, proto::ChromaMode::Dual420});
  h.frame(2, 10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // Searching again from at + 1 counts every occurrence of the message in the capture.
  for (auto at = log.find("first frame decoded"); at != std::string::npos; at = log.find("first frame decoded", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
}

TEST(DecodeTier, StreamGeometryChecks) {
  struct Case {
    std::uint32_t w, h, vw, vh;
    std::string error;  // empty: accepted
  };
  const std::string dims = "; expected even dimensions within 4096x4096 decoder limit";
  // The cases show the limits: odd (1921), zero or over-4096 (4098) stream sizes are refused; a
  // view may differ from the stream, so 960x540 and 4096x4096 pass, while 959x540 and 4097x480 are
  // refused.
  for (const auto& c : std::vector<Case>{
           {1921, 1080, 1921, 1080, "invalid stream dimensions 1921x1080" + dims},
           {4096, 4096, 4096, 4096, ""},
           {4098, 2, 4098, 2, "invalid stream dimensions 4098x2" + dims},
           {0, 2, 1, 2, "invalid stream dimensions 0x2" + dims},
           {1920, 1080, 960, 540, ""},
           {1920, 1080, 959, 540, "invalid view 959x540 for a 1920x1080 stream"},
           {640, 480, 4096, 4096, ""},
           {640, 480, 4097, 480, "invalid view 4097x480 for a 640x480 stream"},
       }) {
    auto config = proto::ServerMsg::StreamConfig{};
    config.width = c.w;
    config.height = c.h;
    config.view_width = c.vw;
    config.view_height = c.vh;
    auto checked = check_stream_geometry(config);
    // An accepted config maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string{} : checked.error().text(), c.error) << c.w << "x" << c.h;
  }
}

TEST(DecodeTier, OutputZoomLimits) {
  struct Case {
    std::uint32_t requested, w, h, zoom;
  };
  // A request of 0 becomes 1; with a size, the result is the largest zoom keeping output within
  // 7680x4320, never below 1: 2560 * 3 = 7680 and 1440 * 3 = 4320, while 8000x10 stays at 1; a 0x0
  // size keeps the request.
  for (const auto& c : std::vector<Case>{{0, 1920, 1080, 1}, {3, 1920, 1080, 3}, {9, 1920, 1080, 4},
                                         {9, 2560, 1440, 3}, {9, 3840, 2160, 2}, {9, 4096, 4096, 1},
                                         {2, 8000, 10, 1}, {5, 0, 0, 5}, {0, 0, 0, 1}}) {
    EXPECT_EQ(clamp_output_zoom(c.requested, c.w, c.h), c.zoom) << c.requested << " at " << c.w << "x" << c.h;
  }
}

TEST(Upscale, RepeatsEachPixelIntoABlockAndHandsOverBelowTwo) {
  auto pool = FramePool::create();
  sw::WorkerPool workers(2);
  proto::BgraFrame picture{{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, 2, 2};
  const PooledFrame big = upscale_bgra_frame(picture, 3, pool, workers);
  ASSERT_EQ(big.width(), 6u);
  ASSERT_EQ(big.height(), 6u);
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 6; ++x) {
      // Only the first byte of each pixel is compared: pixel (4, 1) maps to source pixel (1, 0),
      // byte (0 * 2 + 1) * 4 = 4, whose value is 4.
      EXPECT_EQ(big.data()[(y * 6 + x) * 4], picture.data[((y / 3) * 2 + x / 3) * 4]) << x << "," << y;
    }
  }
  // Scales 0 and 1 both skip the copy and return the picture's own buffer.
  for (const std::uint32_t scale : {0u, 1u}) {
    proto::BgraFrame own = solid(2, 2, 9);
    const auto* bytes = own.data.data();
    const PooledFrame same = upscale_bgra_frame(std::move(own), scale, pool, workers);
    EXPECT_EQ(same.data().data(), bytes) << "handed over without a copy";
  }
}

TEST(Upscale, ReusesALargerSpareCutToSize) {
  auto pool = FramePool::create();
  sw::WorkerPool workers(1);
  pool->give_back(std::vector<std::uint8_t>(1000));
  // The 2x2 picture doubled is 4 * 4 * 4 = 64 bytes; the 1000-byte spare is resized to that, keeps
  // its capacity, and leaves the pool empty.
  const PooledFrame big = upscale_bgra_frame(solid(2, 2, 1), 2, pool, workers);
  EXPECT_EQ(big.data().size(), 64u);
  EXPECT_EQ(big.data().capacity(), 1000u);
  EXPECT_TRUE(pool->spare_capacities().empty());
}

}  // namespace
}  // namespace ovrin::net
