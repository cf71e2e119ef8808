#pragma once
// Every Vulkan instance a test creates runs under the Khronos validation layer, with
// synchronization validation, and any warning or error it reports fails the running test.
// Without the layer the tests fail, naming the package that brings it.

#include <gtest/gtest.h>

#include <string>

#include "ovrin-vk/context.hpp"

namespace ovrin::vk::testing {

// Points the loader at lavapipe when no driver was chosen and puts the validation layer on
// every instance created from now on. Empty when that worked, else why it cannot (the
// layer or the loader is not installed).
[[nodiscard]] const std::string& validated_vulkan();

// A context for a group of tests, or why there is none.
struct TestDevice {
  SharedGpuContext context;
  std::string missing_layer;  // set: validation cannot run and the test fails
  std::string skip_reason;    // set: no such device here and the test is skipped
};

// The shared compute-only context (no dmabuf import, no VA display).
[[nodiscard]] const TestDevice& compute_device();

}  // namespace ovrin::vk::testing

// Fails the test when validation cannot run.
#define OVRIN_VK_REQUIRE_VALIDATION()                                                        \
  if (const std::string& ovrin_vk_missing_layer = ::ovrin::vk::testing::validated_vulkan(); \
      !ovrin_vk_missing_layer.empty())                                                       \
  FAIL() << ovrin_vk_missing_layer

// Fails the test when validation cannot run, skips it, with the reason, without the device.
#define OVRIN_VK_REQUIRE_USABLE(device)                                           \
  if (!(device).missing_layer.empty()) FAIL() << (device).missing_layer;          \
  if (!(device).context) GTEST_SKIP() << (device).skip_reason

// The same, then binds `gpu` to the device's context.
#define OVRIN_VK_REQUIRE(device_expr)                                      \
  const ::ovrin::vk::testing::TestDevice& ovrin_vk_device = (device_expr); \
  OVRIN_VK_REQUIRE_USABLE(ovrin_vk_device);                                \
  const ::ovrin::vk::SharedGpuContext& gpu = ovrin_vk_device.context

#define OVRIN_VK_REQUIRE_DEVICE() OVRIN_VK_REQUIRE(::ovrin::vk::testing::compute_device())
