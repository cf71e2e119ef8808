/*
 * Checks the text each VaError variant renders, a kind prefix and its detail, and that the VA
 * variant keeps call, status and message as separate values reachable through as.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ovrin-va/error.hpp"

namespace ovrin::va {
namespace {

TEST(VaErrorText, EveryVariantHasItsForm) {
  struct Case {
    VaError error;
    std::string text;
  };
  const Case cases[] = {
      {VaError{VaError::Va{"vaCreateConfig", 12, "resource allocation failed"}},
       "vaCreateConfig: resource allocation failed (0xc)"},
      {VaError{VaError::Va{"vaSyncSurface", -1, "unknown"}}, "vaSyncSurface: unknown (0xffffffff)"},
      {VaError{VaError::NoDevice{"vaGetDisplayDRM failed on /dev/dri/renderD128"}},
       "no VA-API device: vaGetDisplayDRM failed on /dev/dri/renderD128"},
      {VaError{VaError::Bitstream{"unexpected end of header"}}, "bitstream: unexpected end of header"},
      {VaError{VaError::Unsupported{"no H.264 High decode entrypoint"}},
       "unsupported: no H.264 High decode entrypoint"},
      {VaError{VaError::StreamSize{"5000x5000"}}, "stream size: 5000x5000"},
      {VaError{VaError::Io{std::error_code(ENOENT, std::generic_category())}},
       "io: No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(VaErrorText, VaKeepsItsPartsAsValues) {
  const VaError error{VaError::Va{"vaInitialize", 1, "operation failed"}};
  const auto* va = error.as<VaError::Va>();
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(va->call, "vaInitialize");
  EXPECT_EQ(va->status, 1);
  EXPECT_EQ(va->message, "operation failed");
  // as returns null when the error holds a different variant.
  EXPECT_EQ(error.as<VaError::Io>(), nullptr);
}

}  // namespace
}  // namespace ovrin::va
