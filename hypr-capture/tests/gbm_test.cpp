#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hypr-capture/gbm.hpp"

namespace hypr::capture {
namespace {

TEST(Gbm, MissingRenderNodeFailsCleanly) {
  auto dev = open_gbm_device("/nonexistent/renderD128");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), std::string("gbm: open /nonexistent/renderD128: ") + std::strerror(ENOENT));
}

// Mesa may hand out a device on a node that is no GPU; allocating on it must then fail
// with the allocation text rather than crash.
TEST(Gbm, NodeThatIsNoGpuFailsCleanly) {
  auto dev = open_gbm_device("/dev/null");
  if (!dev) {
    EXPECT_EQ(dev.error().text().rfind("gbm: open /dev/null: ", 0), 0u) << dev.error().text();
    return;
  }
  const std::uint64_t linear = 0;
  auto bo = allocate_gbm_buffer(**dev, 64, 32, 0x34325258, std::span(&linear, 1));
  ASSERT_FALSE(bo);
  EXPECT_EQ(bo.error().text().rfind("gbm: allocate 64x32 XR24: ", 0), 0u) << bo.error().text();
}

TEST(Gbm, FourccText) {
  EXPECT_EQ(fourcc_text(0x34325258), "XR24");
  EXPECT_EQ(fourcc_text(1), "0x00000001");
}

}  // namespace
}  // namespace hypr::capture
