// The frame poll, the paintable and the cursors made from remote shapes, on a window of
// their own (no session).

#include <gtest/gtest.h>

#include "ovrin-ui/frame_paintable.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

// A picture of one colour (B G R A bytes) whose buffer returns to `pool`.
net::FrameItem frame_of(const std::shared_ptr<net::FramePool>& pool, std::uint32_t w, std::uint32_t h,
                        std::uint8_t blue, std::uint32_t scale_milli = 1000) {
  // The size is computed in size_t, so w*h*4 cannot overflow 32-bit arithmetic.
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
  // Only blue and alpha are set, so the first byte tells the frames apart.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = blue;
    bytes[i + 3] = 0xFF;
  }
  // The stream size is twice the picture: a 64x32 frame gives a stream of 128x64 and a view of
  // 64x32.
  return {net::DecodedFrame{net::PooledFrame(std::move(bytes), pool, w, h)}, {w * 2, h * 2, w, h, scale_milli}};
}

// Downloads the whole texture and returns byte 0, the blue of the top-left pixel in B G R A order.
std::uint8_t first_blue(GdkTexture* texture) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(gdk_texture_get_width(texture)) *
                                   gdk_texture_get_height(texture) * 4);
  gdk_texture_download(texture, pixels.data(), static_cast<gsize>(gdk_texture_get_width(texture)) * 4);
  return pixels[0];
}

// An open window with one tab made active; `pool_` takes back every buffer that frames release.
class FramePollTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    app_ = open_window();
    tab_ = std::make_shared<Tab>("m", net::ConnectTarget{net::TcpAddress{"127.0.0.1:1"}});
    app_->active_tab = tab_;
  }
  AppPtr app_;
  TabPtr tab_;
  std::shared_ptr<net::FramePool> pool_ = net::FramePool::create();
};

TEST_F(FramePollTest, OnlyTheNewestWaitingPictureIsShown) {
  auto channel = net::make_frames_channel();
  ASSERT_EQ(channel.sender.try_send(frame_of(pool_, 64, 32, 1)).outcome, net::FrameSender::Sent::Accepted);
  ASSERT_EQ(channel.sender.try_send(frame_of(pool_, 64, 32, 2, 0)).outcome, net::FrameSender::Sent::Accepted);
  // Two pictures are queued and the poll reads both.
  EXPECT_TRUE(poll_decoded_frames(*app_, channel.receiver, *tab_));
  // The first went back to the pool unshown; the second is the tab's and the paintable's.
  EXPECT_EQ(pool_->spare_capacities().size(), 1U);
  ASSERT_TRUE(tab_->texture);
  EXPECT_EQ(first_blue(tab_->texture.get()), 2);
  EXPECT_EQ(tab_->stream_width, 128U);
  EXPECT_EQ(tab_->view_width, 64U);
  EXPECT_EQ(tab_->texture_width, 64U);
  // The second frame had a scale of 0 milli, and the tab reads 0.001, the smallest nonzero step.
  EXPECT_FLOAT_EQ(tab_->remote_scale, 0.001F);
  auto* paintable = GDK_PAINTABLE(app_->paintable.get());
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(paintable), 64);
  // 64 / 32 gives 2.0.
  EXPECT_DOUBLE_EQ(gdk_paintable_get_intrinsic_aspect_ratio(paintable), 2.0);

  // Nothing waiting: nothing changes.
  EXPECT_TRUE(poll_decoded_frames(*app_, channel.receiver, *tab_));
  EXPECT_EQ(first_blue(tab_->texture.get()), 2);

  // A background tab keeps its own picture; the paintable stays.
  auto other = std::make_shared<Tab>("n", net::ConnectTarget{net::TcpAddress{"127.0.0.1:2"}});
  auto other_channel = net::make_frames_channel();
  ASSERT_EQ(other_channel.sender.try_send(frame_of(pool_, 200, 100, 3)).outcome, net::FrameSender::Sent::Accepted);
  // Polling a tab that is not active fills its texture but leaves the paintable at 64 wide.
  EXPECT_TRUE(poll_decoded_frames(*app_, other_channel.receiver, *other));
  EXPECT_EQ(first_blue(other->texture.get()), 3);
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(paintable), 64);

  // The texture holds its picture until GTK lets go of it.
  const auto spares = pool_->spare_capacities().size();
  // The tab and the paintable hold the last references; once both drop them, the buffer returns to
  // the pool.
  tab_->texture = {};
  clear_frame_paintable(app_->paintable.get());
  EXPECT_EQ(pool_->spare_capacities().size(), spares + 1);
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(paintable), 0);
  EXPECT_DOUBLE_EQ(gdk_paintable_get_intrinsic_aspect_ratio(paintable), 0.0);
}

TEST_F(FramePollTest, AGoneSenderEndsThePollAndReleasesWhatWaits) {
  auto channel = net::make_frames_channel();
  ASSERT_EQ(channel.sender.try_send(frame_of(pool_, 16, 16, 1)).outcome, net::FrameSender::Sent::Accepted);
  { auto gone = std::move(channel.sender); }
  // Once the sender is gone, the poll returns false, and the queued frame goes back to the pool
  // unshown.
  EXPECT_FALSE(poll_decoded_frames(*app_, channel.receiver, *tab_));
  EXPECT_FALSE(tab_->texture);
  EXPECT_EQ(pool_->spare_capacities().size(), 1U);
}

TEST_F(FramePollTest, IntrinsicSizeFollowsTheDeviceScale) {
  auto paintable = new_frame_paintable();
  auto* p = GDK_PAINTABLE(paintable.get());
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(p), 0);
  auto channel = net::make_frames_channel();
  ASSERT_EQ(channel.sender.try_send(frame_of(pool_, 8, 8, 1)).outcome, net::FrameSender::Sent::Accepted);
  ASSERT_TRUE(poll_decoded_frames(*app_, channel.receiver, *tab_));
  // A 2560x1600 texture at device scale 2.0 gives an intrinsic size of 1280x800.
  set_frame_texture(paintable.get(), tab_->texture, 2560, 1600, 2.0);
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(p), 1280);
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(p), 800);
}

net::CursorPicture shape(std::uint32_t w, std::uint32_t h, std::int32_t hx, std::int32_t hy) {
  // Byte 0 of each pixel holds its index and alpha is opaque, so the shape is neither uniform nor
  // fully clear.
  net::CursorPicture s{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h, hx, hy};
  for (std::size_t i = 0; i < s.argb.size(); i += 4) {
    s.argb[i] = static_cast<std::uint8_t>(i / 4);
    s.argb[i + 3] = 0xFF;
  }
  return s;
}

TEST_F(FramePollTest, CursorsFromRemoteShapes) {
  const auto usable = cursor_for_shape(shape(32, 32, 5, 5), true);
  ASSERT_TRUE(usable);
  EXPECT_EQ(gdk_cursor_get_hotspot_x(usable.get()), 5);
  EXPECT_EQ(gdk_cursor_get_hotspot_y(usable.get()), 5);
  EXPECT_EQ(gdk_texture_get_width(gdk_cursor_get_texture(usable.get())), 32);

  auto uniform = shape(4, 4, 0, 0);
  for (std::size_t i = 0; i < uniform.argb.size(); ++i) uniform.argb[i] = 0x80;
  auto clear = shape(4, 4, 0, 0);
  for (std::size_t i = 3; i < clear.argb.size(); i += 4) clear.argb[i] = 0;
  auto short_payload = shape(4, 4, 0, 0);
  short_payload.argb.resize(63);
  // Each shape is unusable for its own reason: 1025 pixels wide, a hotspot x equal to the width, a
  // negative hotspot y, 63 bytes where 4x4x4 needs 64, every byte alike, all alpha zero, and an
  // empty picture.
  const net::CursorPicture unusable[] = {shape(1025, 2, 0, 0), shape(4, 4, 4, 0), shape(4, 4, 0, -1), short_payload,
                                         uniform, clear, net::CursorPicture{}};
  for (const auto& s : unusable) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " hot " << s.hot_x << "," << s.hot_y);
    // With the flag true an unusable shape still yields a cursor, a 1-pixel blank one; with false
    // it yields none.
    const auto blank = cursor_for_shape(s, true);
    ASSERT_TRUE(blank);
    EXPECT_EQ(gdk_texture_get_width(gdk_cursor_get_texture(blank.get())), 1);
    EXPECT_FALSE(cursor_for_shape(s, false));
  }
}

}  // namespace
}  // namespace ovrin::ui::testing
