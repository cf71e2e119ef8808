#pragma once
// Skips a test, saying why, when there is no Vulkan device to run it on.

#include <gtest/gtest.h>

#include "device_support.hpp"

#define OVRIN_VK_REQUIRE_DEVICE()                                                            \
  const ::ovrin::vk::SharedGpuContext& gpu = ::ovrin::vk::testing::compute_device().context; \
  if (!gpu) GTEST_SKIP() << ::ovrin::vk::testing::compute_device().skip_reason
