/*
 * Checks that the embedded split and recombine shaders read as SPIR-V words, that malformed blobs
 * are refused with fixed messages, and that byte-swapped input gives the same words.
 */
#include <gtest/gtest.h>

#include "ovrin-vk/compute.hpp"

namespace ovrin::vk {
namespace {

TEST(VkSpirv, ShadersAreEmbeddedAsWords) {
  for (auto blob : {SPLIT_SPV, RECOMBINE_SPV}) {
    ASSERT_EQ(blob.size() % 4, 0u);
    const auto words = spirv_words(blob);
    ASSERT_TRUE(words);
    // 0x07230203 is the SPIR-V magic number that every module starts with.
    EXPECT_EQ(words->front(), 0x07230203u);
    EXPECT_EQ(words->size(), blob.size() / 4);
  }
}

TEST(VkSpirv, RefusesMalformedBlobs) {
  const std::vector<std::uint8_t> odd(SPLIT_SPV.begin(), SPLIT_SPV.end() - 1);
  EXPECT_EQ(spirv_words(odd).error().message(), "io: input length not divisible by 4");
  std::vector<std::uint8_t> no_magic(SPLIT_SPV.begin(), SPLIT_SPV.end());
  no_magic[0] ^= 0xFF;
  EXPECT_EQ(spirv_words(no_magic).error().message(), "io: input missing SPIR-V magic number");
  // An empty blob has a length divisible by 4, so it fails on the magic number instead.
  EXPECT_EQ(spirv_words({}).error().message(), "io: input missing SPIR-V magic number");
}

TEST(VkSpirv, ByteSwappedBlobReadsTheSame) {
  std::vector<std::uint8_t> swapped(SPLIT_SPV.begin(), SPLIT_SPV.end());
  // Reversing each 4-byte word flips the endianness; spirv_words still reads the words back
  // identically.
  for (std::size_t i = 0; i < swapped.size(); i += 4)
    std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
  EXPECT_EQ(*spirv_words(swapped), *spirv_words(SPLIT_SPV));
}

}  // namespace
}  // namespace ovrin::vk
