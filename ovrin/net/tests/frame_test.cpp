// Video through the session: the scripted server encodes pattern frames with the CPU
// tier's encoder; the client decodes, acknowledges and hands pictures over.

#include <gtest/gtest.h>

#include <thread>

#include <fake-server/fake_server.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-sw/cpu_decoder.hpp>

#include "attempt.hpp"
#include "scripts.hpp"

namespace ovrin::net::testing {
namespace {

using ovrin::testing::SentFrame;
using proto::ChromaMode;
using proto::ClientMsg;
using proto::ServerMsg;
// Builds a video step with the other step::Video fields left at their defaults; 320x240 Single420
// unless given.
step::Video video(std::uint32_t count, ChromaMode chroma = ChromaMode::Single420, std::uint32_t w = 320,
                  std::uint32_t h = 240) {
  step::Video v;
  v.count = count;
  v.chroma = chroma;
  v.width = w;
  v.height = h;
  return v;
}

// ovrin-sw's own decode of every frame sent, in order (none where it gives no picture).
std::vector<std::optional<proto::BgraFrame>> reference_pictures(const std::vector<SentFrame>& sent, bool dual,
                                                                std::uint32_t w, std::uint32_t h) {
  // A fresh decoder per call, so each reference decode starts from the first frame sent with no
  // earlier state.
  auto decoder = sw::new_cpu_decoder(dual, w, h);
  std::vector<std::optional<proto::BgraFrame>> out;
  for (const auto& f : sent) {
    std::optional<std::span<const std::uint8_t>> aux;
    if (f.aux) aux = std::span<const std::uint8_t>(*f.aux);
    auto picture = sw::decode_cpu_frame(*decoder, f.main, aux);
    // Both a decode error and a decode without a picture become nullopt, keeping one entry per
    // sent frame so indexes match.
    out.push_back(picture ? std::move(*picture) : std::nullopt);
  }
  return out;
}

// Which frame a picture is: the index of the reference picture it equals byte for byte.
std::optional<std::uint32_t> frame_of(const PooledFrame& picture,
                                      const std::vector<std::optional<proto::BgraFrame>>& reference) {
  // The first equal reference wins, so a picture identical to an earlier frame reports the earlier
  // index.
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] && reference[i]->data == picture.data()) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// The frames the pictures are, in arrival order (9999 for a picture that matches none).
std::vector<std::uint32_t> frames_of(const std::vector<PooledFrame>& pictures, const FakeServer& server, bool dual,
                                     std::uint32_t w, std::uint32_t h) {
  const auto reference = reference_pictures(server.sent_frames(), dual, w, h);
  std::vector<std::uint32_t> out;
  // 9999 marks a picture matching no reference.
  for (const auto& p : pictures) out.push_back(frame_of(p, reference).value_or(9999));
  return out;
}

// Takes every queued picture without waiting; std::get throws if an item holds something other
// than a PooledFrame.
void take_all(Attempt& attempt, std::vector<PooledFrame>& into) {
  while (auto item = attempt.frames().try_recv()) into.push_back(std::move(std::get<PooledFrame>(item->frame)));
}

// Keeps the matching records in their recorded order, which the tests pair with sent frames by
// index.
std::vector<Recorded> of_type(const std::vector<Recorded>& records, std::string_view type) {
  std::vector<Recorded> out;
  for (const auto& r : records) {
    if (type_name(r.msg) == type) out.push_back(r);
  }
  return out;
}

class FramesAcknowledged : public ::testing::TestWithParam<ChromaMode> {};

// Both chroma modes must acknowledge all 120 frames in send order, each stamped between the
// frame's send time and the ack's arrival, and every picture must match the reference decode, in
// ascending frame order.
TEST_P(FramesAcknowledged, EveryFrameInOrderAndEveryPictureAsOpenh264DecodesIt) {
  const ChromaMode chroma = GetParam();
  auto server = serve({kWaitHello, ack(), config(320, 240, chroma), video(120, chroma), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  std::vector<PooledFrame> pictures;
  while (!server->wait_for("FrameAck", 120, 1ms)) take_all(attempt, pictures);
  take_all(attempt, pictures);

  const auto sent = server->sent_frames();
  const auto acks = of_type(server->records(), "FrameAck");
  ASSERT_EQ(acks.size(), 120u);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const auto& ack = std::get<ClientMsg::FrameAck>(acks[i].msg);
    EXPECT_EQ(ack.frame_id, sent[i].frame_id);
    EXPECT_GE(ack.decoded_at_ms, sent[i].sent_ms);
    EXPECT_LE(ack.decoded_at_ms, acks[i].at_ms);
  }
  ASSERT_FALSE(pictures.empty());
  const auto frames = frames_of(pictures, *server, chroma != ChromaMode::Single420, 320, 240);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_EQ(std::count(frames.begin(), frames.end(), 9999u), 0) << "every picture is the reference decode of its frame";
}

// Names the instances Single420 and Dual420 instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(Chroma, FramesAcknowledged, ::testing::Values(ChromaMode::Single420, ChromaMode::Dual420),
                         [](const ::testing::TestParamInfo<ChromaMode>& param) {
                           return std::string(param.param == ChromaMode::Single420 ? "Single420" : "Dual420");
                         });

TEST(FramePathSession, ACorruptFrameIsAcknowledgedThenAKeyframeIsAskedFor) {
  // A warn filter lets the decode-error warning reach stderr; capture starts before the attempt so
  // the line is caught.
  ovrin::log::init(*ovrin::log::parse_filter("ovrin::net=warn"), false);
  auto broken = video(30);
  // Index 10 is sent corrupt and the next keyframe is index 20, so indexes 10 to 19 can give no
  // picture that matches the reference decode.
  broken.corrupt = 10;
  broken.keyframe_every = 20;
  auto server = serve({kWaitHello, ack(), config(320, 240), broken, step::Stall{}});
  ::testing::internal::CaptureStderr();
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  std::vector<PooledFrame> pictures;
  while (!server->wait_for("FrameAck", 30, 1ms)) take_all(attempt, pictures);
  take_all(attempt, pictures);
  const auto counters = frames_of(pictures, *server, false, 320, 240);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto records = server->records();
  // The test looks up the ack with frame id 11 as the corrupt frame's.
  const auto corrupt_ack = std::find_if(records.begin(), records.end(), [](const Recorded& r) {
    const auto* ack = std::get_if<ClientMsg::FrameAck>(&r.msg);
    return ack && ack->frame_id == 11;
  });
  ASSERT_NE(corrupt_ack, records.end());
  ASSERT_NE(corrupt_ack + 1, records.end());
  EXPECT_EQ(type_name((corrupt_ack + 1)->msg), "RequestKeyframe") << "right after the broken frame's ack";
  EXPECT_NE(log.find("decode error; requesting keyframe"), std::string::npos);
  ASSERT_FALSE(counters.empty());
  // No picture may come from indexes 10 to 19, the frames between the corrupt one and the
  // keyframe.
  EXPECT_EQ(std::count_if(counters.begin(), counters.end(), [](std::uint32_t c) { return c >= 10 && c < 20; }), 0);
  EXPECT_TRUE(std::find(counters.begin(), counters.end(), 20u) != counters.end()) << "pictures resume at the keyframe";
}

TEST(FramePathSession, AWindowThatTakesNothingGetsTwoPicturesAndTheNewestParked) {
  auto server = serve({kWaitHello, ack(), config(320, 240), video(4), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  // All four frames are acknowledged before any picture is taken, so the window holds as much as
  // it will.
  ASSERT_TRUE(server->wait_for("FrameAck", 4));
  std::vector<PooledFrame> pictures;
  take_all(attempt, pictures);
  // Only two of the four pictures are queued at first; the loop then polls up to about five
  // seconds for the parked one.
  ASSERT_EQ(pictures.size(), 2u);
  for (int i = 0; i < 5000 && pictures.size() < 3; ++i) {
    take_all(attempt, pictures);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pictures.size(), 3u) << "the parked picture comes after the stream pauses";
  EXPECT_EQ(frames_of(pictures, *server, false, 320, 240), (std::vector<std::uint32_t>{0, 1, 3}))
      << "the fourth replaced the third";
}

TEST(FramePathSession, AViewChangeKeepsTheDecoderAndANewChromaReplacesIt) {
  // Same 320x240 stream with only the view changed to 640x480, sent between the first two batches
  // of five frames.
  auto view_only = ovrin::testing::stream_config(320, 240);
  view_only.view_width = 640;
  view_only.view_height = 480;
  // The stream runs five Single420 frames, the view change, five more, then a Dual420 config and
  // five Dual420 frames, 15 acks in all.
  auto server = serve({kWaitHello, ack(), config(320, 240), video(5), send(view_only), video(5),
                       config(320, 240, ChromaMode::Dual420), video(5, ChromaMode::Dual420), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  std::vector<PooledFrame> pictures;
  while (!server->wait_for("FrameAck", 15, 1ms)) take_all(attempt, pictures);
  for (int i = 0; i < 500 && pictures.size() < 15; ++i) {
    take_all(attempt, pictures);
    std::this_thread::sleep_for(1ms);
  }
  const auto sent = server->sent_frames();
  EXPECT_FALSE(sent[5].keyframe) << "the frame after the view change is a P frame";
  // The first ten frames are one Single420 stream, the last five a Dual420 one.
  const auto single = frames_of(pictures, *server, false, 320, 240);
  // Index 5, a P frame right after the view change, decodes only if the decoder's state survived
  // the change.
  EXPECT_TRUE(std::find(single.begin(), single.end(), 5u) != single.end()) << "the P frame decodes";
  const auto dual_sent = std::vector<SentFrame>(sent.begin() + 10, sent.end());
  // The Dual420 frames are decoded as their own stream, from index 10, with a fresh dual decoder.
  const auto dual_reference = reference_pictures(dual_sent, true, 320, 240);
  EXPECT_TRUE(frame_of(pictures.back(), dual_reference).has_value()) << "the new chroma decodes";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> views;
  // Events are read until a 10 ms wait yields none; the Connected events among them give the view
  // sizes, in order.
  while (auto event = attempt.next_event(10ms)) {
    if (const auto* c = std::get_if<UiEvent::Connected>(&*event)) views.emplace_back(c->view_width, c->view_height);
  }
  EXPECT_EQ(views, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{640, 480}, {320, 240}}));
}

TEST(FramePathSession, ZoomTwoAsksOnceForAKeyframeThenEnlargesEveryPixel) {
  // The server sends no video until a keyframe request arrives, so the video exists only because
  // the zoom asked for one.
  auto server = serve({kWaitHello, ack(), config(1920, 1080), step::WaitFor{"RequestKeyframe"},
                       video(3, ChromaMode::Single420, 1920, 1080), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  attempt.send(UiCommand::Zoom{2});
  // Asking for the same zoom twice must not send a second request.
  attempt.send(UiCommand::Zoom{2});
  ASSERT_TRUE(server->wait_for("FrameAck", 3));
  EXPECT_EQ(of_type(server->records(), "RequestKeyframe").size(), 1u);
  std::optional<FrameItem> item;
  for (int i = 0; i < 5000 && !item; ++i) {
    item = attempt.frames().try_recv();
    if (!item) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(item);
  const auto& picture = std::get<PooledFrame>(item->frame);
  ASSERT_EQ(picture.width(), 3840u);
  ASSERT_EQ(picture.height(), 2160u);
  // The geometry still describes the 1920x1080 stream, not the enlarged picture.
  EXPECT_EQ(item->geometry, (FrameGeometry{1920, 1080, 1920, 1080, 1000}));
  const auto reference = reference_pictures(server->sent_frames(), false, 1920, 1080);
  ASSERT_TRUE(reference[0]);
  const auto& source = reference[0]->data;
  bool equal = true;
  // Each output pixel (x, y) must equal all four bytes of source pixel (x / 2, y / 2), e.g. (3839,
  // 2159) reads (1919, 1079); the loops stop at the first mismatch.
  for (std::size_t y = 0; y < 2160 && equal; ++y) {
    for (std::size_t x = 0; x < 3840 && equal; ++x) {
      equal = std::equal(&picture.data()[(y * 3840 + x) * 4], &picture.data()[(y * 3840 + x) * 4 + 4],
                         &source[((y / 2) * 1920 + x / 2) * 4]);
    }
  }
  EXPECT_TRUE(equal) << "every 2x2 block is its source pixel";
}

TEST(DecodeTier, AskingForTheGpuFallsBackToTheCpuWithAWarning) {
  ovrin::log::init(*ovrin::log::parse_filter("ovrin::net=info"), false);
  auto server = serve({kWaitHello, step::Stall{}});
  ::testing::internal::CaptureStderr();
  // Each attempt lives only inside its block, so it is destroyed before the captured stderr is
  // read.
  std::optional<Recorded> hello;
  {
    // The Gpu tier is asked for; the Hello must advertise only Single420 and the log must report
    // the fallback.
    Attempt attempt(tcp(*server), "xkb", proto::VideoTier::Gpu);
    hello = server->wait_for("Hello");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<ClientMsg::Hello>(hello->msg).caps.chroma, std::vector{ChromaMode::Single420});
  EXPECT_NE(log.find("no usable GPU; falling back to the CPU pipeline"), std::string::npos) << log;

  ::testing::internal::CaptureStderr();
  {
    // Asking for the CPU tier logs that choice and never the GPU fallback warning.
    Attempt attempt(tcp(*server), "xkb", proto::VideoTier::Cpu);
    (void)server->wait_for("Hello", 2);
  }
  const std::string cpu_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(cpu_log.find("using the CPU video pipeline as requested"), std::string::npos) << cpu_log;
  EXPECT_EQ(cpu_log.find("no usable GPU"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::net::testing
