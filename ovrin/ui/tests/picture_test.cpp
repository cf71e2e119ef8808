// The picture and its input under Xvfb: what the fake server receives for xdotool's keys,
// pointer and window sizes, and what the screen shows of its stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fake-server/fake_server.hpp>
#include <ovrin-sw/cpu_decoder.hpp>

#include "display_env.hpp"
#include "ovrin-ui/frame_paintable.hpp"
#include "ovrin-ui/picture_fit.hpp"
#include "ovrin-ui/tabs.hpp"
#include "window_fixture.hpp"
#include "x11_window.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
namespace step = ovrin::testing::step;
using ovrin::testing::Script;
using proto::ClientMsg;

class PictureTest : public WindowTest {
 protected:
  // A window with one --connect tab to a fake server that answers the Hello with a
  // `width` x `height` stream and then plays `more`.
  TabPtr open_tab(std::uint32_t width, std::uint32_t height, std::vector<ovrin::testing::Step> more = {},
                  Cli cli = {}) {
    std::vector<ovrin::testing::Step> steps = {step::WaitFor{"Hello"}, step::Send{ovrin::testing::hello_ack(), {}},
                                               step::Send{ovrin::testing::stream_config(width, height), {}}};
    steps.insert(steps.end(), more.begin(), more.end());
    server_ = ovrin::testing::FakeServer::listen(Script{std::move(steps)}).value();
    cli.connect = {"127.0.0.1:" + std::to_string(server_->port())};
    app_ = open_window(cli);
    auto tab = app_->tabs.at(0);
    EXPECT_TRUE(spin_until([&] { return tab->connected && gtk_widget_get_mapped(app_->picture); }));
    return tab;
  }

  [[nodiscard]] std::string xid() const {
    return x11_window_id(app_->window);
  }

  // Runs xdotool while the main loop goes on, so the window sees its events.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_tool(args);
    spin_for(50ms);
  }

  // The picture widget's origin in the window's X coordinates.
  [[nodiscard]] graphene_point_t picture_origin() const {
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(app_->window), &sx, &sy);
    graphene_point_t at{};
    const graphene_point_t zero{0, 0};
    EXPECT_TRUE(gtk_widget_compute_point(app_->picture, app_->window, &zero, &at));
    return {static_cast<float>(at.x + sx), static_cast<float>(at.y + sy)};
  }

  // Puts the pointer over the picture near (x, y) in its own coordinates and gives the
  // window the X focus; returns where in the picture it landed.
  graphene_point_t pointer_to(double x, double y) {
    const auto origin = picture_origin();
    const int wx = static_cast<int>(origin.x + x), wy = static_cast<int>(origin.y + y);
    xdotool({"windowfocus", "--sync", xid()});
    xdotool({"mousemove", "--window", xid(), std::to_string(wx), std::to_string(wy)});
    return {static_cast<float>(wx - origin.x), static_cast<float>(wy - origin.y)};
  }

  // Resizes the X window (shadows included) by the given amounts.
  void resize_window_by(int dw, int dh) {
    auto* surface = gtk_native_get_surface(GTK_NATIVE(app_->window));
    xdotool({"windowsize", xid(), std::to_string(gdk_surface_get_width(surface) + dw),
             std::to_string(gdk_surface_get_height(surface) + dh)});
  }

  template <class T>
  [[nodiscard]] std::vector<T> received() const {
    std::vector<T> out;
    for (const auto& r : server_->records()) {
      if (const auto* m = std::get_if<T>(&r.msg)) out.push_back(*m);
    }
    return out;
  }

  // Spins until the server has `count` messages of type T.
  template <class T>
  std::vector<T> wait_received(std::size_t count) {
    EXPECT_TRUE(spin_until([&] { return received<T>().size() >= count; })) << received<T>().size();
    return received<T>();
  }

  std::unique_ptr<ovrin::testing::FakeServer> server_;
  AppPtr app_;
};

TEST_F(PictureTest, KeysGoToTheServerUntilTheReleaseHotkey) {
  auto tab = open_tab(320, 240);
  pointer_to(50, 50);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_has_focus(app_->picture) && app_->shortcuts_inhibited; }));
  EXPECT_EQ(label_text(app_->hint_label), "Shortcuts captured — Shift+Esc to release");

  xdotool({"key", "a"});
  auto keys = wait_received<ClientMsg::Key>(2);
  EXPECT_EQ(keys, (std::vector<ClientMsg::Key>{{30, true}, {30, false}}));

  // Held down with autorepeat: one press and one release.
  xdotool({"keydown", "b"});
  spin_for(800ms);
  xdotool({"keyup", "b"});
  keys = wait_received<ClientMsg::Key>(4);
  EXPECT_EQ(std::vector(keys.begin() + 2, keys.end()), (std::vector<ClientMsg::Key>{{48, true}, {48, false}}));

  xdotool({"key", "shift+Escape"});
  ASSERT_TRUE(spin_until([&] { return app_->shortcuts_released; }));
  wait_received<ClientMsg::Key>(6);
  spin_for(200ms);  // room for a key that should not have gone
  keys = received<ClientMsg::Key>();
  EXPECT_EQ(std::vector(keys.begin() + 4, keys.end()), (std::vector<ClientMsg::Key>{{42, true}, {42, false}}));
  EXPECT_EQ(label_text(app_->hint_label), "Shortcuts released — click the screen to capture again");
  EXPECT_FALSE(gtk_widget_has_focus(app_->picture));
  EXPECT_FALSE(app_->shortcuts_inhibited);

  // Moving within the picture does not capture again; a click does, without a second
  // capture hint.
  pointer_to(60, 60);
  EXPECT_FALSE(gtk_widget_has_focus(app_->picture));
  xdotool({"click", "1"});
  ASSERT_TRUE(spin_until([&] { return app_->shortcuts_inhibited; }));
  EXPECT_EQ(label_text(app_->hint_label), "Shortcuts released — click the screen to capture again");

  // Which keys were typed stays out of the log.
  const auto log = log_so_far();
  EXPECT_NE(log.find("key pressed"), std::string::npos);
  EXPECT_EQ(log.find("code="), std::string::npos);
}

TEST_F(PictureTest, AnInvalidHotkeyIsWarnedAndEscapeIsForwarded) {
  Cli cli;
  cli.release_hotkey = "ctrl+foo";
  auto tab = open_tab(320, 240, {}, cli);
  EXPECT_NE(log_so_far().find(R"(warning ovrin: invalid --release-hotkey; shortcut release disabled error="unknown key 'foo'")"),
            std::string::npos)
      << log_so_far();
  EXPECT_FALSE(app_->capture_hint);
  pointer_to(50, 50);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_has_focus(app_->picture); }));
  xdotool({"key", "Escape"});
  EXPECT_EQ(wait_received<ClientMsg::Key>(2), (std::vector<ClientMsg::Key>{{1, true}, {1, false}}));
}

TEST_F(PictureTest, PointerButtonsAndWheelAfterTheFirstFrame) {
  step::Video video;
  video.count = 3;
  auto tab = open_tab(320, 240, {step::WaitFor{"PointerButton"}, video});
  // No frame yet: nothing to map the pointer to, so no motion is sent.
  pointer_to(40, 40);
  xdotool({"mousemove_relative", "5", "5"});
  xdotool({"click", "3"});
  wait_received<ClientMsg::PointerButton>(2);
  EXPECT_TRUE(received<ClientMsg::PointerMotion>().empty());

  ASSERT_TRUE(spin_until([&] { return static_cast<bool>(tab->texture); }));
  const auto at = pointer_to(101, 77);
  wait_received<ClientMsg::PointerMotion>(1);
  spin_for(200ms);
  const auto moves = received<ClientMsg::PointerMotion>();
  const auto expected = map_pointer_to_remote(at.x, at.y, gtk_widget_get_width(app_->picture),
                                              gtk_widget_get_height(app_->picture), device_scale(*app_),
                                              RemoteGeometry{tab->stream_width, tab->stream_height, tab->view_width,
                                                             tab->view_height, tab->remote_scale});
  ASSERT_TRUE(expected);
  EXPECT_NEAR(moves.back().x, expected->x, 1e-3);
  EXPECT_NEAR(moves.back().y, expected->y, 1e-3);

  for (const auto* button : {"1", "2", "8", "9"}) xdotool({"click", button});
  const auto buttons = wait_received<ClientMsg::PointerButton>(10);
  EXPECT_EQ(buttons, (std::vector<ClientMsg::PointerButton>{{273, true},
                                                            {273, false},
                                                            {272, true},
                                                            {272, false},
                                                            {274, true},
                                                            {274, false},
                                                            {275, true},
                                                            {275, false},
                                                            {276, true},
                                                            {276, false}}));
  xdotool({"click", "5"});
  const auto axes = wait_received<ClientMsg::PointerAxis>(1);
  EXPECT_EQ(axes.front(), (ClientMsg::PointerAxis{proto::ScrollAxis::Vertical, 15.0, 1, false}));
}

TEST_F(PictureTest, ViewSizeIsReportedOnceItSettles) {
  auto tab = open_tab(320, 240);
  // The first Connected of a session reports the picture's size.
  auto resizes = wait_received<ClientMsg::Resize>(1);
  EXPECT_EQ(resizes.front().width, app_->picture_width_px);
  EXPECT_EQ(resizes.front().height, app_->picture_height_px);
  EXPECT_EQ(resizes.front().width % 2, 0U);
  EXPECT_FLOAT_EQ(resizes.front().scale, 1.0F);

  // A window being dragged: a new size every poll, none reported until it stands.
  // A slow machine may leave a size standing for the settle time; only a drag whose every
  // size the window's poll replaced quickly must stay unreported. How long each size
  // stood is noted at the start of every main-loop turn, ahead of the poll.
  struct Stands {
    const App* app;
    std::pair<std::uint32_t, std::uint32_t> size;
    std::optional<std::chrono::steady_clock::time_point> since;  // from the drag's first new size
    std::chrono::steady_clock::duration longest{};
  } stands{app_.get(), {app_->picture_width_px, app_->picture_height_px}, std::nullopt, {}};
  const guint sampler = g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Stands*>(data);
        const std::pair size{s->app->picture_width_px, s->app->picture_height_px};
        if (size == s->size) return G_SOURCE_CONTINUE;
        const auto now = std::chrono::steady_clock::now();
        if (s->since) s->longest = std::max(s->longest, now - *s->since);
        s->size = size;
        s->since = now;
        return G_SOURCE_CONTINUE;
      },
      &stands, nullptr);
  for (int i = 0; i < 8; ++i) resize_window_by(-7, -5);
  const auto standing = [&] {
    return std::pair{even_device_pixels(gtk_widget_get_width(app_->picture), 1.0),
                     even_device_pixels(gtk_widget_get_height(app_->picture), 1.0)};
  };
  // Until the poll has taken the size the window stands at.
  const bool polled = spin_until([&] { return stands.size == standing(); });
  g_source_remove(sampler);
  ASSERT_TRUE(polled);
  const auto during = received<ClientMsg::Resize>().size();
  const bool quick = stands.longest < 150ms;
  if (quick) {
    EXPECT_EQ(during, 1U);
  }
  // The size it stands at is reported once it has stood for the settle time.
  const auto settled_reported = [&] {
    const auto all = received<ClientMsg::Resize>();
    return all.size() > during && std::pair{all.back().width, all.back().height} == standing();
  };
  ASSERT_TRUE(spin_until(settled_reported)) << received<ClientMsg::Resize>().size();
  spin_for(500ms);  // room for a second report that should not come
  resizes = received<ClientMsg::Resize>();
  // A slow drag's last report before the standing size can still be on its way above.
  if (quick) {
    EXPECT_EQ(resizes.size(), during + 1);
  }
  EXPECT_TRUE(settled_reported());
  EXPECT_EQ(std::count(resizes.begin(), resizes.end(), resizes.back()), 1) << "the standing size went twice";
}

TEST_F(PictureTest, ASmallViewInALargePictureIsZoomed) {
  step::Video video;
  video.width = 320;
  video.height = 240;
  video.count = 30;
  video.fps = 30;
  auto tab = open_tab(320, 240, {video});
  // The default window holds the view at least twice.
  const auto zoom = output_zoom_for(gtk_widget_get_width(app_->picture), gtk_widget_get_height(app_->picture), 1.0,
                                    320, 240);
  ASSERT_GE(zoom, 2U);
  ASSERT_TRUE(spin_until([&] { return tab->output_zoom == zoom; }));
  ASSERT_TRUE(server_->wait_for("RequestKeyframe"));
  ASSERT_TRUE(spin_until([&] {
    return tab->texture && gdk_texture_get_width(tab->texture.get()) == static_cast<int>(320 * zoom);
  }));
  EXPECT_EQ(gdk_texture_get_height(tab->texture.get()), static_cast<int>(240 * zoom));
  EXPECT_EQ(received<ClientMsg::RequestKeyframe>().size(), 1U);
  // Each stream pixel became a zoom x zoom block.
  const auto width = 320 * zoom;
  std::vector<std::uint32_t> pixels(std::size_t{width} * 240 * zoom);
  gdk_texture_download(tab->texture.get(), reinterpret_cast<guchar*>(pixels.data()), width * 4);
  std::size_t broken = 0;
  for (std::size_t y = 0; y < 240; ++y) {
    for (std::size_t x = 0; x < 320; ++x) {
      const auto corner = pixels[y * zoom * width + x * zoom];
      for (std::size_t dy = 0; dy < zoom; ++dy) {
        for (std::size_t dx = 0; dx < zoom; ++dx) broken += pixels[(y * zoom + dy) * width + x * zoom + dx] != corner;
      }
    }
  }
  EXPECT_EQ(broken, 0U);
}

// The screen's pixels (RGB rows `width` wide) that differ from a decoded picture, and
// the box holding them.
struct ScreenDifference {
  std::size_t pixels = 0;
  std::size_t left = SIZE_MAX, top = SIZE_MAX, right = 0, bottom = 0;
};

ScreenDifference screen_difference(const std::string& shot, const proto::BgraFrame& picture, std::size_t width) {
  ScreenDifference out;
  for (std::size_t i = 0; i * 3 < shot.size(); ++i) {
    const auto* bgra = &picture.data[i * 4];
    const auto* rgb = reinterpret_cast<const std::uint8_t*>(&shot[i * 3]);
    if (rgb[0] == bgra[2] && rgb[1] == bgra[1] && rgb[2] == bgra[0]) continue;
    ++out.pixels;
    const std::size_t x = i % width, y = i / width;
    out.left = std::min(out.left, x);
    out.right = std::max(out.right, x);
    out.top = std::min(out.top, y);
    out.bottom = std::max(out.bottom, y);
  }
  return out;
}

// The screen's pixels inside the picture are the stream's own decode, exactly.
TEST_F(PictureTest, TheScreenShowsTheStreamPixelForPixel) {
  app_ = open_window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(app_->picture) && app_->picture_width_px > 0; }));
  // A stream as large as the picture (at most two pixels less each way) is drawn 1:1.
  const auto w = app_->picture_width_px & ~15U, h = app_->picture_height_px & ~15U;
  resize_window_by(-static_cast<int>(app_->picture_width_px - w), -static_cast<int>(app_->picture_height_px - h));
  ASSERT_TRUE(spin_until([&] { return app_->picture_width_px == w && app_->picture_height_px == h; }));

  step::Video video;
  video.pattern = step::Pattern::Quadrants;
  video.width = w;
  video.height = h;
  video.count = 4;
  server_ = ovrin::testing::FakeServer::listen(
                Script{{step::WaitFor{"Hello"}, step::Send{ovrin::testing::hello_ack(), {}},
                        step::Send{ovrin::testing::stream_config(w, h), {}}, video}})
                .value();
  open_new_tab(app_, net::ConnectTarget{net::TcpAddress{"127.0.0.1:" + std::to_string(server_->port())}});
  auto tab = app_->tabs.at(0);
  ASSERT_TRUE(server_->wait_for("FrameAck", 4));
  ASSERT_TRUE(spin_until([&] { return tab->texture && tab->output_zoom == 1; }));

  auto decoder = ovrin::sw::new_cpu_decoder(false, w, h).value();
  std::vector<proto::BgraFrame> decoded;
  for (const auto& frame : server_->sent_frames()) {
    if (auto picture = ovrin::sw::decode_cpu_frame(decoder, frame.main, std::nullopt).value()) {
      decoded.push_back(std::move(*picture));
    }
  }
  ASSERT_FALSE(decoded.empty());

  // The last picture reaches the screen at the window's next paint, which a loaded
  // machine can hold back: look again until it shows or the time is up.
  ScreenDifference last_difference;
  std::string shot;
  graphene_point_t origin{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    spin_for(100ms);
    origin = picture_origin();
    const auto geometry = std::to_string(w) + "x" + std::to_string(h) + "+" +
                          std::to_string(static_cast<int>(origin.x)) + "+" + std::to_string(static_cast<int>(origin.y));
    shot = run_tool({"import", "-window", xid(), "-crop", geometry, "-depth", "8", "rgb:-"});
    ASSERT_EQ(shot.size(), std::size_t{w} * h * 3);
    last_difference = screen_difference(shot, decoded.back(), w);
  } while (last_difference.pixels != 0 && std::chrono::steady_clock::now() < deadline);
  if (last_difference.pixels == 0) return;
  // What the screen shows instead tells a late or lost picture from something drawn over it.
  std::string against_each;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    against_each += " " + std::to_string(i) + ":" + std::to_string(screen_difference(shot, decoded[i], w).pixels);
  }
  ADD_FAILURE() << last_difference.pixels << " pixels differ within x " << last_difference.left << ".."
                << last_difference.right << ", y " << last_difference.top << ".." << last_difference.bottom
                << "; picture " << gtk_widget_get_width(app_->picture) << "x" << gtk_widget_get_height(app_->picture)
                << " at " << origin.x << "," << origin.y << "; pixels differing from each decoded frame:"
                << against_each;
}

}  // namespace
}  // namespace ovrin::ui::testing
