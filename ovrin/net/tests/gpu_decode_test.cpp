// The GPU branches of the decode side without a device: the tier choice and its
// fallbacks, the decoder choice, and the frame path and zoom on a recording decoder.

#include <gtest/gtest.h>

#include <cstdlib>

#include <ovrin-log/log.hpp>

#include "decode_tier.hpp"
#include "fake_gpu.hpp"
#include "frame_path.hpp"

namespace ovrin::net::testing {
namespace {

using proto::ClientMsg;

// Log lines of ovrin::net at info and above written while `run` runs.
template <class F>
std::string logged(F&& run) {
  // Logging is initialised again on every call with only ovrin::net at info and above, and capture
  // starts after that, so the returned text holds just what `run` wrote to stderr.
  ovrin::log::init(*ovrin::log::parse_filter("ovrin::net=info"), false);
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// OVRIN_RENDER_NODE points the tier at a path the fake records when opened; every case, failing or
// not, must open that path exactly once.
TEST(GpuTierChoice, EachStepFallsBackToTheCpuWithItsReason) {
  ::setenv("OVRIN_RENDER_NODE", "/tmp/ovrin-test-render-node", 1);
  // Each case breaks one step of the fake tier through `setup`, says whether a context should come
  // out, and lists substrings the log must contain.
  struct Case {
    const char* name;
    void (*setup)(FakeGpuTier&);
    bool gets_context;
    std::vector<const char*> expected;
  };
  // The failures follow the order of the steps: open, H.264 decode, Vulkan import. The two after a
  // successful open also expect "Fake GPU" in the log, which the open failure, with no device yet,
  // does not.
  const Case cases[] = {
      {"usable", [](FakeGpuTier&) {}, true, {}},
      {"no device", [](FakeGpuTier& t) { t.open_error = "nothing there"; }, false,
       {"no usable GPU; falling back to the CPU pipeline", "nothing there"}},
      {"no H.264 decoder", [](FakeGpuTier& t) { t.decodes = false; }, false,
       {"no VA-API H.264 decoder; falling back to the CPU pipeline", "Fake GPU"}},
      {"no import", [](FakeGpuTier& t) { t.import_error = "no modifier"; }, false,
       {"Vulkan cannot import the decoder's pictures; falling back to the CPU pipeline", "Fake GPU", "no modifier"}},
  };
  for (const auto& c : cases) {
    FakeGpuTier tier;
    c.setup(tier);
    vk::SharedGpuContext context;
    // std::nullopt means the window gave no reason of its own against importing GPU pictures.
    const auto log = logged([&] { context = choose_decode_context(proto::VideoTier::Gpu, std::nullopt, tier); });
    EXPECT_EQ(context != nullptr, c.gets_context) << c.name;
    EXPECT_EQ(tier.opened, std::vector<std::string>{"/tmp/ovrin-test-render-node"}) << c.name;
    for (const char* text : c.expected) EXPECT_TRUE(has(log, text)) << c.name << ": " << log;
    if (c.gets_context) {
      EXPECT_FALSE(has(log, "falling back")) << log;
    }
  }
  ::unsetenv("OVRIN_RENDER_NODE");
}

// Both early exits return no context and never open the render node; the check at the end covers
// both calls because they share one tier.
TEST(GpuTierChoice, NoGpuWorkWhenTheCpuIsAskedForOrTheWindowCannotImport) {
  FakeGpuTier tier;
  vk::SharedGpuContext context;
  auto log = logged([&] { context = choose_decode_context(proto::VideoTier::Cpu, std::nullopt, tier); });
  EXPECT_FALSE(context);
  EXPECT_TRUE(has(log, "using the CPU video pipeline as requested")) << log;

  // A reason given by the window is logged under the same warning as a failed device open,
  // followed by the reason itself.
  log = logged([&] {
    context = choose_decode_context(proto::VideoTier::Gpu, "GTK 4.8 cannot import dmabuf textures", tier);
  });
  EXPECT_FALSE(context);
  EXPECT_TRUE(has(log, "no usable GPU; falling back to the CPU pipeline")) << log;
  EXPECT_TRUE(has(log, "GTK 4.8 cannot import dmabuf textures")) << log;
  EXPECT_TRUE(tier.opened.empty()) << "no render node is opened";
}

// A context means the GPU decoder is tried first; its failure falls back to a CPU decoder with a
// warning, a null context goes straight to the CPU, and bad dimensions fail outright.
TEST(GpuDecoderChoice, TheGpuFirstThenTheCpuWithAWarning) {
  FakeGpuTier tier;
  const vk::SharedGpuContext context = std::make_shared<vk::GpuContext>();
  tl::expected<FrameDecoder, SessionError> decoder = tl::unexpected(SessionError::message("unset"));

  auto log = logged([&] { decoder = create_frame_decoder(context, tier, proto::ChromaMode::Dual420, 640, 480); });
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(decoder->on_gpu());
  EXPECT_FALSE(decoder->cpu);

  tier.decoder_error = "no decode profile";
  log = logged([&] { decoder = create_frame_decoder(context, tier, proto::ChromaMode::Dual420, 640, 480); });
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->on_gpu());
  EXPECT_TRUE(decoder->cpu);
  EXPECT_TRUE(has(log, "cannot create the GPU decoder; falling back to the CPU pipeline")) << log;
  EXPECT_TRUE(has(log, "no decode profile")) << log;

  log = logged([&] { decoder = create_frame_decoder(nullptr, tier, proto::ChromaMode::Single420, 640, 480); });
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->on_gpu());
  EXPECT_FALSE(has(log, "cannot create the GPU decoder")) << "no context, no GPU attempt";

  // 1921 is under the 4096 limit but odd, which alone rejects it, and no decoder of either kind
  // comes back.
  decoder = create_frame_decoder(context, tier, proto::ChromaMode::Single420, 1921, 1080);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(),
            "invalid stream dimensions 1921x1080; expected even dimensions within 4096x4096 decoder limit");
}

// Wraps a FramePath around the recording fake GPU decoder: pictures arrive on channels.frames,
// acknowledgements and keyframe requests on out, and the fake records its calls in `calls`.
struct GpuHarness {
  // The frame clocks are fixed, a zero time point and the value 7, which is why every FrameAck in
  // these tests ends in 7.
  explicit GpuHarness(StreamGeometry geometry = {640, 480, 1000, 640, 480, 60, proto::ChromaMode::Dual420})
      : channels(make_tab_channels()),
        out(transport::make_unbounded_channel<OutgoingMessage>()),
        path(std::move(channels.frames.sender), channels.events.sender, out.sender, gpu_decoder(calls),
             geometry, FrameClocks{[] { return SteadyClock::time_point{}; }, [] { return std::uint64_t{7}; }}) {}

  // Static so a test can build a second decoder with its own log for replace_decoder; it has no
  // CPU decoder and the fake in its gpu slot, which decoder() relies on.
  static FrameDecoder gpu_decoder(const std::shared_ptr<FakeGpuDecoderLog>& log) {
    return FrameDecoder{nullptr, std::make_unique<FakeGpuDecoder>(log)};
  }
  // The static_cast holds only because every decoder this harness hands to the path comes from
  // gpu_decoder.
  FakeGpuDecoder& decoder() { return static_cast<FakeGpuDecoder&>(*path.decoder().gpu); }
  // The four bytes are a bare start code; what each decode yields comes from the outcomes the test
  // gives the fake.
  void frame(std::uint64_t id) {
    const std::uint8_t bytes[4] = {0, 0, 0, 1};
    path.on_video_frame(proto::ServerMsg::VideoFrame{id, 0, false, {}, 4, 0}, bytes, std::nullopt);
  }
  std::vector<ClientMsg> sent() {
    std::vector<ClientMsg> msgs;
    while (auto m = out.receiver.try_recv()) msgs.push_back(std::move(m->msg));
    return msgs;
  }
  std::optional<FrameItem> item() { return channels.frames.receiver.try_recv(); }

  // Declared first: members initialise in declaration order, and path's initializer reads calls,
  // channels and out.
  std::shared_ptr<FakeGpuDecoderLog> calls = std::make_shared<FakeGpuDecoderLog>();
  TabChannels channels;
  transport::UnboundedChannel<OutgoingMessage> out;
  FramePath path;
};

TEST(GpuFramePath, DisplayFramesReachTheWindowAndGiveTheirSlotBack) {
  GpuHarness h;
  auto& decoder = h.decoder();
  // One outcome per decode, in order: frame 1 gives nothing, frame 2 a picture, frame 3 an error.
  decoder.outcomes = {FakeGpuDecoder::Outcome::Nothing, FakeGpuDecoder::Outcome::Picture,
                      FakeGpuDecoder::Outcome::Error};
  h.frame(1);  // no picture: its geometry goes with it
  EXPECT_FALSE(h.item());
  h.path.update_geometry({640, 480, 2000, 1280, 960, 60, proto::ChromaMode::Dual420});
  h.frame(2);
  auto item = h.item();
  ASSERT_TRUE(item);
  // From the StreamGeometry {640, 480, 2000, 1280, 960, ...} set above, the picture carries {640,
  // 480, 1280, 960, 2000}.
  EXPECT_EQ(item->geometry, (FrameGeometry{640, 480, 1280, 960, 2000})) << "not the first frame's geometry";
  ASSERT_TRUE(std::holds_alternative<DecodedFrame::Gpu>(item->frame));
  const std::uint64_t slot = std::get<DecodedFrame::Gpu>(item->frame)->slot;
  EXPECT_FALSE(h.path.idle_enabled()) << "a GPU decoder holds no pictures";

  // Dropping the item drops the last reference to the picture, which must put its slot on the
  // decoder's release queue.
  item.reset();
  auto released = decoder.releases->try_receive();
  ASSERT_TRUE(released) << "dropping the picture gives its slot back";
  EXPECT_EQ(released->slot, slot);

  const auto log = logged([&] { h.frame(3); });
  EXPECT_TRUE(has(log, "decode error; requesting keyframe")) << log;
  EXPECT_TRUE(has(log, "bad access unit")) << log;
  // Every frame is acknowledged with its id and the fixed 7, whatever its decode did, and the
  // error adds a keyframe request after its acknowledgement.
  EXPECT_EQ(h.sent(), (std::vector<ClientMsg>{ClientMsg::FrameAck{1, 7}, ClientMsg::FrameAck{2, 7},
                                              ClientMsg::FrameAck{3, 7}, ClientMsg::RequestKeyframe{}}));
}

TEST(GpuFramePath, AZoomIsAppliedOnceAndTheLastPictureRedrawn) {
  GpuHarness h;
  h.path.update_geometry({640, 480, 1000, 320, 240, 60, proto::ChromaMode::Dual420});

  // Before any picture: the zoom is applied, nothing to redraw.
  auto log = logged([&] { EXPECT_FALSE(h.path.set_zoom(2)) << "the GPU tier needs no keyframe"; });
  EXPECT_EQ(h.calls->zooms, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(has(log, "decoder output zoom")) << log;
  EXPECT_FALSE(h.item());

  h.frame(1);
  EXPECT_EQ(h.calls->zooms, std::vector<std::uint32_t>{2}) << "decodes do not apply it again";
  auto first = h.item();
  ASSERT_TRUE(first);
  first.reset();

  // The redraw carries the geometry of the last picture, not the current one.
  h.path.update_geometry({640, 480, 1000, 640, 480, 60, proto::ChromaMode::Dual420});
  EXPECT_FALSE(h.path.set_zoom(20));
  EXPECT_EQ(h.calls->zooms, (std::vector<std::uint32_t>{2, 10})) << "20 at 640x480 is at most 10";
  auto redrawn = h.item();
  ASSERT_TRUE(redrawn);
  // The picture was decoded under the 320x240 geometry, so the redraw reports that size even
  // though the geometry now says 640x480.
  EXPECT_EQ(redrawn->geometry, (FrameGeometry{640, 480, 320, 240, 1000}));
  EXPECT_EQ(std::get<DecodedFrame::Gpu>(redrawn->frame)->zoom, 10u);

  // A different zoom with the same effective factor calls nothing and logs nothing.
  log = logged([&] { EXPECT_FALSE(h.path.set_zoom(30)); });
  EXPECT_EQ(h.calls->zooms, (std::vector<std::uint32_t>{2, 10}));
  EXPECT_EQ(h.calls->redraws, 2u);
  EXPECT_TRUE(log.empty()) << log;
}

// A zoom the decoder refuses is warned about, causes no redraw, and is not pushed again by the
// next decode, which still goes on.
TEST(GpuFramePath, AFailedZoomChangeIsWarnedAndNotRetried) {
  GpuHarness h;
  h.decoder().fail_zoom = true;
  auto log = logged([&] { (void)h.path.set_zoom(3); });
  EXPECT_TRUE(has(log, "could not change the output zoom")) << log;
  EXPECT_EQ(h.calls->redraws, 0u);
  log = logged([&] { h.frame(1); });
  EXPECT_EQ(h.calls->zooms, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(h.item()) << "decoding goes on";

  h.decoder().fail_zoom = false;
  // Frame 1 above left a picture, so this zoom reaches the redraw, which now fails with the fake's
  // "device lost" reason; the success line must then be missing.
  h.decoder().fail_redraw = true;
  log = logged([&] { (void)h.path.set_zoom(2); });
  EXPECT_TRUE(has(log, "could not change the output zoom")) << log;
  EXPECT_TRUE(has(log, "device lost")) << log;
  EXPECT_FALSE(has(log, "decoder output zoom")) << log;
}

TEST(GpuFramePath, ANewDecoderGetsTheZoomBeforeItsFirstDecode) {
  GpuHarness h({3840, 2160, 1000, 3840, 2160, 60, proto::ChromaMode::Dual420});
  (void)h.path.set_zoom(3);
  EXPECT_EQ(h.calls->zooms, std::vector<std::uint32_t>{2}) << "3 at 3840x2160 is at most 2";
  (void)h.path.set_zoom(4);
  EXPECT_EQ(h.calls->zooms, std::vector<std::uint32_t>{2}) << "still 2: nothing to do";

  auto next = std::make_shared<FakeGpuDecoderLog>();
  h.path.replace_decoder(GpuHarness::gpu_decoder(next), {1280, 720, 1000, 1280, 720, 60, proto::ChromaMode::Dual420});
  h.frame(1);
  // The new decoder receives the requested 4, not the 2 the old one was capped to, and receives it
  // before its one decode.
  EXPECT_EQ(next->zooms, std::vector<std::uint32_t>{4});
  EXPECT_EQ(next->decodes, 1u);
}

}  // namespace
}  // namespace ovrin::net::testing
