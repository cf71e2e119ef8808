// The capture thread against hypr-sim: what the compositor sees, what comes out, and how
// faults are handled.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <hypr-ipc/instance.hpp>
#include <hypr-ipc/monitor_mode.hpp>
#include <ovrin-log/log.hpp>

#include "capture_harness.hpp"
#include "hypr-capture/capture.hpp"
#include "hypr-capture/read.hpp"
#include "hypr-sim/picture.hpp"
#include "hypr-sim/sim_process.hpp"
#include "upright_reference.hpp"

namespace hypr::capture {

// gtest uses this overload to print SessionReady values when an EXPECT_EQ on Ready vectors fails:
// the size, then the fourcc and modifier in hex.
void PrintTo(const CaptureEvent::SessionReady& r, std::ostream* os) {
  *os << fmt::format("{}x{} fourcc {:#x} modifier {:#x}", r.width, r.height, r.fourcc, r.modifier);
}

namespace {

using namespace std::chrono_literals;
using testing::EventQueue;
using testing::SimControl;

// The size start_sim gives DP-1. Tests that change size check against 320x240 instead.
constexpr int kW = 640;
constexpr int kH = 480;

// The stand-in's picture for a frame, as B G R A bytes, before any transform.
BgraFrame expected_picture(int w, int h, sim::PictureMode mode, std::uint64_t frame) {
  // Four bytes per pixel, rows packed: 640x480 gives 1228800 bytes.
  BgraFrame p{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4),
              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  sim::paint_picture({p.data, w, h, w * 4, 1}, mode, frame);
  return p;
}

class CaptureSim : public ::testing::Test {
 protected:
  // Each test starts its own hypr-sim with DP-1 and a seat with a pointer, plus any extra flags,
  // then connects the control socket. An ASSERT failing here only returns from this helper.
  void start_sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--output", fmt::format("DP-1,{}x{}", kW, kH), "--seat-capabilities",
                                  "keyboard,pointer"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = sim::SimProcess::start(std::move(args));
    ASSERT_TRUE(started) << started.error();
    sim_.emplace(std::move(*started));
    control_.emplace(sim_->control_path().string());
    ASSERT_TRUE(control_->connected());
  }

  // The cursor is off so screen tests see no cursor events. The render node path does not exist,
  // so gbm cannot open it, as the Dmabuf refusal message shows.
  CaptureConfig config() const {
    CaptureConfig c;
    c.output = "DP-1";
    c.render_node = "/nonexistent/renderD128";
    c.target.display = sim_->display_path().string();
    c.cursor = false;
    return c;
  }

  // Every reply must start with ok; rfind at position 0 is a prefix test.
  std::string ctl(const std::string& command) {
    auto reply = control_->send(command);
    EXPECT_EQ(reply.rfind("ok", 0), 0u) << command << ": " << reply;
    return reply;
  }

  std::size_t count(std::string_view interface, std::string_view request) const {
    return sim_->requests(interface, request).size();
  }

  std::optional<sim::SimProcess> sim_;
  std::optional<SimControl> control_;
};

// Logs at info only while body runs, then re-initialises logging with an empty Filter, and returns
// what body wrote to stderr.
std::string captured_stderr_of(auto&& body) {
  ovrin::log::init(*ovrin::log::parse_filter("info"), false);
  ::testing::internal::CaptureStderr();
  body();
  auto out = ::testing::internal::GetCapturedStderr();
  ovrin::log::init(ovrin::log::Filter{}, false);
  return out;
}

TEST_F(CaptureSim, ShmFramesMatchThePictureAndTheRecordShowsEachStep) {
  start_sim();
  EventQueue events;
  std::vector<FrameLease> leases;
  const std::string log = captured_stderr_of([&] {
    auto handle = start_capture(config(), events.callback());
    ASSERT_TRUE(handle) << handle.error().text();
    // All three leases are kept. The ring has three buffers (the log expects buffers=3), so every
    // request still finds a free slot.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(handle->request_frame());
      auto frame = events.next<CaptureEvent::Frame>();
      ASSERT_TRUE(frame) << "frame " << i;
      EXPECT_EQ(frame->lease.sequence(), static_cast<std::uint64_t>(i));
      EXPECT_EQ(frame->lease.buffer().fourcc, kFourccXrgb8888);
      EXPECT_EQ(frame->lease.buffer().modifier, kModInvalid);
      EXPECT_NE(frame->lease.presented_ns(), 0u);
      ASSERT_EQ(frame->lease.damage().size(), 1u);
      EXPECT_EQ(frame->lease.damage()[0], (DamageRect{0, 0, kW, kH}));
      auto picture = read_frame_upright(frame->lease);
      ASSERT_TRUE(picture) << picture.error().text();
      // The moving picture depends on the frame number, so a match for frame i also shows no frame
      // was skipped or repeated.
      EXPECT_TRUE(picture->data == expected_picture(kW, kH, sim::PictureMode::Moving, i).data) << "frame " << i;
      EXPECT_EQ(sim::read_frame_counter(picture->data, kW, kH, kW * 4), static_cast<std::uint32_t>(i));
      leases.push_back(std::move(frame->lease));
    }
  });
  // The modifier here is kModInvalid as modifier_text prints it; an shm ring always announces
  // that.
  EXPECT_NE(log.find("capture ring allocated w=640 h=480 kind=shm fourcc=XR24 modifier=0xffffffffffffff buffers=3"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dmabuf capture unavailable; capturing into wl_shm (CPU video pipeline only) why=\"the "
                     "compositor does not offer zwp_linux_dmabuf_v1\""),
            std::string::npos)
      << log;

  const auto sessions = sim_->requests("ext_image_copy_capture_manager_v1", "create_session");
  ASSERT_EQ(sessions.size(), 1u);
  // args[2] is the options argument of create_session; create_screen_session passes 0.
  EXPECT_EQ(sessions[0]["args"][2], 0) << "cursors are never painted into frames";
  EXPECT_EQ(count("ext_image_copy_capture_session_v1", "create_frame"), 3u);
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "attach_buffer"), 3u);
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 3u);
  for (const auto& damage : sim_->requests("ext_image_copy_capture_frame_v1", "damage_buffer")) {
    EXPECT_EQ(damage["args"], nlohmann::json::array({0, 0, kW, kH}));
  }
  // Each frame goes to the compositor as create_frame, attach, damage, capture, in order.
  std::vector<std::string> order;
  // Takes the frame requests plus create_frame from the session and leaves out destroy. Three
  // frames give 12 entries repeating the four steps.
  for (const auto& r : sim_->record()) {
    if (r.value("interface", "") == "ext_image_copy_capture_frame_v1" ||
        (r.value("interface", "") == "ext_image_copy_capture_session_v1" && r["request"] == "create_frame")) {
      if (r["request"] != "destroy") order.push_back(r["request"]);
    }
  }
  const std::vector<std::string> one{"create_frame", "attach_buffer", "damage_buffer", "capture"};
  ASSERT_EQ(order.size(), 12u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], one[i % 4]) << i;
}

// The session-ready reports among the events up to the next frame.
std::vector<CaptureEvent::SessionReady> readies_before_frame(CaptureHandle& handle, EventQueue& events) {
  // Empty when the request is refused or no frame comes within the limit, since through then
  // returns nothing.
  std::vector<CaptureEvent::SessionReady> readies;
  if (!handle.request_frame()) return readies;
  for (auto& event : events.through<CaptureEvent::Frame>()) {
    if (auto* ready = std::get_if<CaptureEvent::SessionReady>(&event.value)) readies.push_back(*ready);
  }
  return readies;
}

TEST_F(CaptureSim, SessionReadyComesBeforeTheFirstFrameAndAgainWhenItChanges) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle) << handle.error().text();
  using Ready = std::vector<CaptureEvent::SessionReady>;
  // Exactly one announcement precedes the first frame, and the second frame, with nothing changed,
  // brings none.
  EXPECT_EQ(readies_before_frame(*handle, events), (Ready{{kW, kH, kFourccXrgb8888, kModInvalid}}));
  EXPECT_EQ(readies_before_frame(*handle, events), Ready{}) << "nothing changed";

  struct Change {
    const char* command;
    Ready want;
  };
  // Each command with the announcements expected before the next frame. Offering only format 0
  // switches the choice to kFourccArgb8888, and the size change keeps that fourcc.
  const Change changes[] = {
      // A new format list whose choice is the same rebuilds the ring but changes nothing.
      {"formats shm=0,1", {}},
      {"formats shm=0", {{kW, kH, kFourccArgb8888, kModInvalid}}},
      {"size 320x240", {{320, 240, kFourccArgb8888, kModInvalid}}},
      {"constraints", {}},
  };
  for (const auto& change : changes) {
    ctl(change.command);
    EXPECT_EQ(readies_before_frame(*handle, events), change.want) << change.command;
  }

  // An output without a size is no session; the same size again makes it ready again.
  ctl("size 0x0");
  // The request is made while the output has no size, so it waits. The frame comes once 320x240 is
  // back, preceded by a fresh announcement because 0x0 cleared the last one.
  ASSERT_TRUE(handle->request_frame());
  ctl("size 320x240");
  Ready again;
  for (auto& event : events.through<CaptureEvent::Frame>()) {
    if (auto* ready = std::get_if<CaptureEvent::SessionReady>(&event.value)) again.push_back(*ready);
  }
  EXPECT_EQ(again, (Ready{{320, 240, kFourccArgb8888, kModInvalid}}));
}

TEST_F(CaptureSim, EveryTransformReadsUpright) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle) << handle.error().text();
  // All eight wl_output transform values, 0 through 7.
  for (std::uint32_t t = 0; t < 8; ++t) {
    ctl(fmt::format("transform {}", t));
    ASSERT_TRUE(handle->request_frame());
    auto frame = events.next<CaptureEvent::Frame>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->lease.transform(), t);
    auto picture = read_frame_upright(frame->lease);
    ASSERT_TRUE(picture);
    // The reference uses the lease's own sequence, since frame numbers keep counting across the
    // loop.
    const auto want =
        testing::reference_upright(expected_picture(kW, kH, sim::PictureMode::Moving, frame->lease.sequence()), t);
    EXPECT_EQ(picture->width, want.width);
    EXPECT_TRUE(picture->data == want.data) << "transform " << t;
  }
}

TEST_F(CaptureSim, PictureModesComeOutExactly) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  for (auto mode : {sim::PictureMode::Still, sim::PictureMode::Text}) {
    ctl(fmt::format("picture {}", sim::picture_mode_text(mode)));
    ASSERT_TRUE(handle->request_frame());
    auto frame = events.next<CaptureEvent::Frame>();
    ASSERT_TRUE(frame);
    // read_frame reads the buffer as stored, with no upright turn.
    auto picture = read_frame(frame->lease.buffer());
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->data == expected_picture(kW, kH, mode, frame->lease.sequence()).data)
        << sim::picture_mode_text(mode);
  }
}

TEST_F(CaptureSim, LeaseRules) {
  start_sim();
  EventQueue events;
  auto cfg = config();
  // Two buffers, so the two leases held below use up the ring.
  cfg.buffers = 2;
  auto handle = start_capture(cfg, events.callback());
  ASSERT_TRUE(handle);
  std::vector<FrameLease> held;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(handle->request_frame());
    auto frame = events.next<CaptureEvent::Frame>();
    ASSERT_TRUE(frame);
    held.push_back(std::move(frame->lease));
  }
  // Every buffer leased: requests wait, and two of them merge into one.
  ASSERT_TRUE(handle->request_frame());
  ASSERT_TRUE(handle->request_frame());
  EXPECT_EQ(events.count<CaptureEvent::Frame>(100ms), 0);
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 2u);
  // Dropping the first lease frees slot 0. The waiting request is served there, and no second
  // capture follows.
  held.erase(held.begin());  // one release
  auto third = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->lease.buffer().slot, 0u);
  EXPECT_EQ(events.count<CaptureEvent::Frame>(100ms), 0) << "two requests then one release give one capture";
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 3u);

  // After a size change, a lease of the old ring frees nothing in the new one.
  held.push_back(std::move(third->lease));
  // The size change builds a new ring generation while two old leases are still held.
  ctl("size 320x240");
  ASSERT_TRUE(handle->request_frame());
  auto a = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lease.buffer().width, 320u);
  EXPECT_EQ(a->lease.buffer().slot, 0u);
  ASSERT_TRUE(handle->request_frame());
  auto b = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lease.buffer().slot, 1u);
  ASSERT_TRUE(handle->request_frame());
  // Old-generation releases match no slot of the new ring. With new slots 0 and 1 leased, the
  // third request waits until lease a is released.
  held.clear();  // old generation, slots 1 and 0
  EXPECT_EQ(events.count<CaptureEvent::Frame>(100ms), 0);
  a->lease.release_frame();
  auto c = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lease.buffer().slot, 0u);
  // The old leases still read their own pixels.
}

TEST_F(CaptureSim, RequestsWaitWhileTheOutputHasNoSize) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  // At 0x0 the ring is destroyed, so try_capture has nothing to capture into and sends nothing.
  ctl("size 0x0");
  ASSERT_TRUE(handle->request_frame());
  EXPECT_EQ(events.count<CaptureEvent::Frame>(100ms), 0);
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 0u);
  ctl("size 320x240");
  auto frame = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(frame) << "the waiting request is served once there is a size";
  EXPECT_EQ(frame->lease.buffer().width, 320u);
}

TEST_F(CaptureSim, EachCaptureFollowsItsOwnOutputsMode) {
  start_sim();
  const auto env = sim_->client_env();
  auto instance = ipc::find_instance(std::nullopt);
  ASSERT_TRUE(instance) << instance.error().text();
  // A headless output is added to the same instance over IPC and set to 800x600, so each capture
  // has an output with its own mode.
  ASSERT_TRUE(ipc::add_headless_output(*instance, "ovrin-1"));
  ASSERT_TRUE(ipc::set_monitor_mode(*instance, "ovrin-1", 800, 600, 1.0F, 60));

  EventQueue mirrored_events;
  EventQueue headless_events;
  auto mirrored = start_capture(config(), mirrored_events.callback());
  ASSERT_TRUE(mirrored) << mirrored.error().text();
  auto headless_config = config();
  headless_config.output = "ovrin-1";
  auto headless = start_capture(headless_config, headless_events.callback());
  ASSERT_TRUE(headless) << headless.error().text();
  // The size of each capture's next frame.
  const auto next_size = [](CaptureHandle& handle, EventQueue& events) -> std::pair<std::uint32_t, std::uint32_t> {
    if (!handle.request_frame()) return {};
    auto frame = events.next<CaptureEvent::Frame>();
    if (!frame) return {};
    return {frame->lease.buffer().width, frame->lease.buffer().height};
  };

  ASSERT_TRUE(headless->request_frame());
  auto first = headless_events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(first);
  auto picture = read_frame_upright(first->lease);
  ASSERT_TRUE(picture) << picture.error().text();
  // The headless capture's first frame, so frame number 1 at 800x600.
  EXPECT_TRUE(picture->data == expected_picture(800, 600, sim::PictureMode::Moving, 1).data);
  // Resetting the optional drops the lease and frees its slot.
  first.reset();
  EXPECT_EQ(next_size(*mirrored, mirrored_events), std::pair(640u, 480u));

  // The first output's size control leaves the headless output alone; its own mode moves it.
  ctl("size 320x240");
  EXPECT_EQ(next_size(*mirrored, mirrored_events), std::pair(320u, 240u));
  EXPECT_EQ(next_size(*headless, headless_events), std::pair(800u, 600u));
  ASSERT_TRUE(ipc::set_monitor_mode(*instance, "ovrin-1", 1024, 768, 1.0F, 60));
  EXPECT_EQ(next_size(*headless, headless_events), std::pair(1024u, 768u));
  EXPECT_EQ(next_size(*mirrored, mirrored_events), std::pair(320u, 240u));

  // Removing the output stops its capture only.
  ASSERT_TRUE(ipc::remove_output(*instance, "ovrin-1"));
  // Only the headless capture reports Stopped; the mirrored one keeps sending 320x240 frames.
  EXPECT_TRUE(headless_events.next<CaptureEvent::Stopped>());
  EXPECT_EQ(next_size(*mirrored, mirrored_events), std::pair(320u, 240u));
}

TEST_F(CaptureSim, SessionStoppedGivesOneStoppedAndNoMoreCaptures) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->request_frame());
  ASSERT_TRUE(events.next<CaptureEvent::Frame>());
  // After stop, exactly one Stopped arrives. The handle still takes requests, but no capture is
  // sent, so the count stays at 1.
  ctl("stop");
  ASSERT_TRUE(events.next<CaptureEvent::Stopped>());
  ASSERT_TRUE(handle->request_frame()) << "the thread keeps running";
  ASSERT_TRUE(handle->request_frame());
  EXPECT_EQ(events.count<CaptureEvent::Stopped>(150ms), 0);
  // 0 ms is enough, since the 150 ms wait above has already passed.
  EXPECT_EQ(events.count<CaptureEvent::Frame>(0ms), 0);
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 1u);
}

TEST_F(CaptureSim, FailedFramesAreRetriedWithGrowingWaits) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  // The next three captures fail with reason unknown before one succeeds.
  ctl("fail unknown 3");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle->request_frame());
  auto frame = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(frame);
  // Waits of 0, 5 and 10 ms before the attempts after the failures.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  // Three failed captures plus the one that succeeds. Failures make no frame, so the sequence is
  // still 1.
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 4u);
  EXPECT_EQ(frame->lease.sequence(), 1u);
}

TEST_F(CaptureSim, PersistentRefusalEndsWithAnError) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  ctl("refuse on");
  ASSERT_TRUE(handle->request_frame());
  auto error = events.next<CaptureEvent::Error>(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.kind, ErrorKind::Capture);
  // Ten consecutive buffer_constraints failures give up, and Error::capture adds the prefix.
  EXPECT_EQ(error->text(), "capture: 10 frames failed in a row (last reason: buffer_constraints)");
  EXPECT_EQ(count("ext_image_copy_capture_frame_v1", "capture"), 10u);
  // The thread ends after its last event: until it has, requests are still taken (the
  // limit is a safety net for a loaded machine).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (handle->request_frame() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto gone = handle->request_frame();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "capture thread is gone");
}

TEST_F(CaptureSim, NewFormatsAtTheSameSizeRebuildTheRing) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->request_frame());
  auto first = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(first);
  // The compositor stops taking XRGB8888 buffers at the same size.
  ctl("formats shm=0");
  // The first capture under the new constraints fails once. The retry uses the ring rebuilt for
  // the new format list, so the frame is ARGB8888 with the next generation.
  ctl("fail buffer_constraints");
  ASSERT_TRUE(handle->request_frame());
  auto second = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lease.buffer().fourcc, kFourccArgb8888);
  EXPECT_EQ(second->lease.buffer().generation, first->lease.buffer().generation + 1);
}

TEST_F(CaptureSim, FallBackToShmRebuildsTheRing) {
  start_sim();
  EventQueue events;
  auto handle = start_capture(config(), events.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->request_frame());
  auto first = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(first);
  // The ring here is already wl_shm, yet the command still rebuilds it, which shows up as
  // generation + 1.
  ASSERT_TRUE(handle->fall_back_to_shm());
  auto second = events.next<CaptureEvent::Frame>();
  ASSERT_TRUE(second) << "the fallback asks for a frame itself";
  EXPECT_EQ(second->lease.buffer().generation, first->lease.buffer().generation + 1);
  EXPECT_TRUE(std::holds_alternative<ShmStorage>(second->lease.buffer().storage));
  auto picture = read_frame(first->lease.buffer());
  ASSERT_TRUE(picture) << "a lease of the old ring still reads";
}

TEST_F(CaptureSim, OutputPastTheLimitIsAnError) {
  start_sim();
  EventQueue events;
  auto cfg = config();
  // Both bounds fail for 640x480: 640 is over 600 a side, and 307200 pixels is over 200000.
  cfg.limit = CaptureLimit{200'000, 600};
  auto handle = start_capture(cfg, events.callback());
  ASSERT_TRUE(handle);
  auto error = events.next<CaptureEvent::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "capture: output 640x480 is past the capture limit of 600 a side and 200000 pixels");
}

TEST_F(CaptureSim, DmabufModeRefusesWhenDmabufIsImpossible) {
  // zwp_linux_dmabuf_v1 is offered but the render node cannot be opened. Dmabuf mode therefore
  // fails at start, while Auto falls back to wl_shm and still captures.
  start_sim({"--global", "zwp_linux_dmabuf_v1"});
  EventQueue events;
  auto cfg = config();
  cfg.mode = CaptureMode::Dmabuf;
  auto refused = start_capture(cfg, events.callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "capture: capture: dmabuf capture unavailable (gbm: open /nonexistent/renderD128: No such file or directory) "
            "and --capture dmabuf allows no wl_shm");
  cfg.mode = CaptureMode::Auto;
  auto fallback = start_capture(cfg, events.callback());
  ASSERT_TRUE(fallback);
  ASSERT_TRUE(fallback->request_frame());
  ASSERT_TRUE(events.next<CaptureEvent::Frame>());
}

TEST_F(CaptureSim, SetUpFailuresAreReturned) {
  start_sim({"--without", "ext_image_copy_capture_manager_v1"});
  EventQueue events;
  auto missing = start_capture(config(), events.callback());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "capture: compositor does not offer ext_image_copy_capture_manager_v1");
  // A fresh hypr-sim with every global, for the unknown output name.
  sim_.reset();
  start_sim();
  auto cfg = config();
  cfg.output = "HDMI-A-9";
  auto no_output = start_capture(cfg, events.callback());
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().text(), "capture: no output named HDMI-A-9");
}

TEST_F(CaptureSim, ListsOutputs) {
  // A second output, 1280x720; list_outputs returns DP-1 first and this one second.
  start_sim({"--output", "HDMI-A-1,1280x720,pos=640x0"});
  wl::WlTarget target;
  target.display = sim_->display_path().string();
  auto outputs = list_outputs(target);
  ASSERT_TRUE(outputs) << outputs.error().text();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "DP-1");
  EXPECT_EQ((*outputs)[1].name, "HDMI-A-1");
  EXPECT_EQ((*outputs)[1].width, 1280);
}

// ---- cursor ------------------------------------------------------------------------

TEST_F(CaptureSim, CursorEventsReachTheOwner) {
  start_sim();
  EventQueue events;
  auto cfg = config();
  cfg.cursor = true;
  auto handle = start_capture(cfg, events.callback());
  ASSERT_TRUE(handle);
  // The cursor starts inside at 100,100 with image 1 (32x32, hotspot 1,1).
  auto pos = events.next<CaptureEvent::CursorPosition>();
  ASSERT_TRUE(pos);
  EXPECT_TRUE(pos->visible);
  auto image = events.next<CaptureEvent::CursorImage>();
  ASSERT_TRUE(image);
  const auto pic = sim::cursor_picture(1);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(pic.width));
  EXPECT_EQ(image->hot_x, pic.hot_x);
  EXPECT_EQ(image->hot_y, pic.hot_y);
  // The expected pixels are painted with hypr-sim's own cursor painter, four bytes per pixel.
  std::vector<std::uint8_t> want(static_cast<std::size_t>(pic.width * pic.height * 4));
  sim::paint_cursor({want, pic.width, pic.height, pic.width * 4, 0}, 1);
  EXPECT_TRUE(image->pixels == want);

  ctl("cursor position 7 -3");
  pos = events.next<CaptureEvent::CursorPosition>();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, 7);
  EXPECT_EQ(pos->y, -3);
  EXPECT_TRUE(pos->visible);

  // The new size sends new constraints, so a new buffer is needed before the image can arrive.
  ctl("cursor image 2");  // 24x24, a new size: new constraints, a new buffer
  image = events.next<CaptureEvent::CursorImage>();
  ASSERT_TRUE(image);
  const auto pic2 = sim::cursor_picture(2);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(pic2.width));
  EXPECT_EQ(image->hot_x, pic2.hot_x);

  // Leave and enter only change visibility; the last position is kept, 7 and -3.
  ctl("cursor leave");
  pos = events.next<CaptureEvent::CursorPosition>();
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->visible);
  EXPECT_EQ(pos->x, 7);
  ctl("cursor enter");
  pos = events.next<CaptureEvent::CursorPosition>();
  ASSERT_TRUE(pos);
  EXPECT_TRUE(pos->visible);
  EXPECT_EQ(pos->y, -3);
}

TEST_F(CaptureSim, CursorSessionWithoutConstraintsIsRecreatedOnEnter) {
  start_sim();
  // Without constraints the first cursor session yields no image. Once constraints are on,
  // entering makes the thread create a second session, which then delivers one.
  ctl("cursor constraints off");
  EventQueue events;
  auto cfg = config();
  cfg.cursor = true;
  std::string log;
  log = captured_stderr_of([&] {
    // Debug for the thread target, so the no-constraints message shows up in the captured log.
    ovrin::log::init(*ovrin::log::parse_filter("hypr_capture::thread=debug"), false);
    auto handle = start_capture(cfg, events.callback());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(events.next<CaptureEvent::CursorPosition>());
    EXPECT_EQ(events.count<CaptureEvent::CursorImage>(150ms), 0);
    EXPECT_EQ(count("ext_image_copy_capture_manager_v1", "create_pointer_cursor_session"), 1u);
    ctl("cursor constraints on");
    ctl("cursor enter");
    ASSERT_TRUE(events.next<CaptureEvent::CursorImage>());
    EXPECT_EQ(count("ext_image_copy_capture_manager_v1", "create_pointer_cursor_session"), 2u);
  });
  EXPECT_NE(log.find("cursor capture session sent no constraints; will retry on cursor change"), std::string::npos)
      << log;
}

TEST_F(CaptureSim, FailedCursorFramesBackOffAndStoppedEndsImagesOnly) {
  start_sim();
  // The first three cursor frames fail with reason unknown.
  ctl("cursor fail unknown 3");
  EventQueue events;
  auto cfg = config();
  cfg.cursor = true;
  const auto start = std::chrono::steady_clock::now();
  auto handle = start_capture(cfg, events.callback());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(events.next<CaptureEvent::CursorImage>());
  // Re-armed at once, then after 50 and 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // Four attempts for the first image, and the next frame already waits for a change.
  EXPECT_EQ(sim_->wait_for_requests("ext_image_copy_capture_frame_v1", "capture", 5).size(), 5u);

  // The frame after image 3 fails with stopped, so image 5 never arrives, yet position events keep
  // coming.
  ctl("cursor fail stopped");
  ctl("cursor image 3");  // completes the waiting frame; the one after it fails with stopped
  ASSERT_TRUE(events.next<CaptureEvent::CursorImage>());
  ctl("cursor image 5");
  EXPECT_EQ(events.count<CaptureEvent::CursorImage>(150ms), 0);
  ctl("cursor position 1 2");
  auto pos = events.next<CaptureEvent::CursorPosition>();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, 1);
}

TEST_F(CaptureSim, CursorBufferUsesAnOfferedFormat) {
  start_sim();
  ctl("cursor formats 1");  // XRGB8888 only: no alpha of its own
  EventQueue events;
  auto cfg = config();
  cfg.cursor = true;
  auto handle = start_capture(cfg, events.callback());
  ASSERT_TRUE(handle);
  auto image = events.next<CaptureEvent::CursorImage>();
  ASSERT_TRUE(image);
  const auto pic = sim::cursor_picture(1);
  std::vector<std::uint8_t> want(static_cast<std::size_t>(pic.width * pic.height * 4));
  sim::paint_cursor({want, pic.width, pic.height, pic.width * 4, 1}, 1);
  // Every fourth byte is set to 0xff, as the X format's unused byte is read back.
  for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 0xff;
  EXPECT_TRUE(image->pixels == want) << "an X format's fourth byte counts as opaque";
  const auto buffers = sim_->requests("wl_shm_pool", "create_buffer");
  ASSERT_FALSE(buffers.empty());
  // args[5] of create_buffer is the format; the cursor buffer uses the only format offered.
  EXPECT_EQ(buffers.back()["args"][5], 1);
}

}  // namespace
}  // namespace hypr::capture
