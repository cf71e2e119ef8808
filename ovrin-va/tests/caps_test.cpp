/*
 * Checks query_va_caps against a FakeVa whose profiles, entrypoints and config attributes each
 * test edits, then checks can_encode, can_decode and the name helpers behind their refusal texts.
 * The fixture's query opens a fresh display on /dev/null for each call, so every query sees the
 * fake as it stands at that moment. The fake's default offer, seen in the first test, yields
 * EncSlice with CBR and VBR and packed headers 7.
 */
#include <gtest/gtest.h>

#include "ovrin-va/display.hpp"
#include "ovrin-va/fake_va.hpp"

namespace ovrin::va {
namespace {

class VaCaps : public ::testing::Test {
 protected:
  Result<Caps> query() {
    auto display = open_va_display("/dev/null", fake.api());
    if (!display) return tl::unexpected(display.error());
    return query_va_caps(**display);
  }
  FakeVa fake;
};

TEST_F(VaCaps, FullEncSliceAndDecoder) {
  fake.attributes[{VAEntrypointVLD, VAConfigAttribMaxPictureWidth}] = 4096;
  fake.attributes[{VAEntrypointVLD, VAConfigAttribMaxPictureHeight}] = 2304;
  auto caps = query();
  ASSERT_TRUE(caps) << caps.error().text();
  // The decoder limits come only from the VLD attributes set above; the encoder side is the fake's
  // default, entrypoint 6 (EncSlice, see the Names test).
  EXPECT_EQ(*caps, (Caps{6, true, VA_RC_CBR | VA_RC_VBR, 7, 4096, 4096, 4096, 2304}));
  EXPECT_TRUE(can_encode(*caps));
  EXPECT_TRUE(can_decode(*caps));
}

TEST_F(VaCaps, EncSliceWithoutPackedSliceFallsToAFullEncSliceLP) {
  // Packed headers 3 lacks VA_ENC_PACKED_HEADER_SLICE (4), so EncSlice is passed over and
  // EncSliceLP (8) is taken, with its own width and packed headers 7.
  fake.entrypoints = {VAEntrypointEncSlice, VAEntrypointEncSliceLP};
  fake.attributes[{VAEntrypointEncSlice, VAConfigAttribEncPackedHeaders}] = 3;
  fake.offer_full_encoder(VAEntrypointEncSliceLP);
  fake.attributes[{VAEntrypointEncSliceLP, VAConfigAttribMaxPictureWidth}] = 3840;
  auto caps = query();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->encode_entrypoint, 8);
  EXPECT_EQ(caps->max_width, 3840u);
  EXPECT_EQ(caps->packed_headers, 7u);
  EXPECT_FALSE(caps->decode);
}

TEST_F(VaCaps, NeitherEntrypointWithCbrKeepsTheFirstAndNamesWhatIsMissing) {
  fake.entrypoints = {VAEntrypointEncSliceLP, VAEntrypointEncSlice};
  fake.offer_full_encoder(VAEntrypointEncSliceLP);
  // Neither entrypoint offers CBR, so the first one listed (EncSlice, 6) is kept along with its
  // own mode, CQP (0x10), and can_encode names both.
  fake.attributes[{VAEntrypointEncSlice, VAConfigAttribRateControl}] = VA_RC_CQP;
  fake.attributes[{VAEntrypointEncSliceLP, VAConfigAttribRateControl}] = VA_RC_CQP | VA_RC_ICQ;
  auto caps = query();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->encode_entrypoint, 6);
  EXPECT_EQ(caps->rate_control, 0x10u);
  EXPECT_EQ(can_encode(*caps).error().text(),
            "unsupported: H.264 encode entrypoint EncSlice has no CBR (rate control modes 0x10)");
}

TEST_F(VaCaps, DecodeOnly) {
  fake.entrypoints = {VAEntrypointVLD};
  auto caps = query();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->decode);
  EXPECT_FALSE(caps->encode_entrypoint);
  EXPECT_EQ(can_encode(*caps).error().text(), "unsupported: no H.264 High encode entrypoint");
}

TEST_F(VaCaps, UnreportedAttributesAreZero) {
  // Unreported attributes read as 0 instead of failing the query; the decode limit is 0 too
  // because this test sets no VLD sizes.
  fake.attributes.erase({VAEntrypointEncSlice, VAConfigAttribMaxPictureWidth});
  fake.attributes.erase({VAEntrypointEncSlice, VAConfigAttribMaxPictureHeight});
  auto caps = query();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->max_width, 0u);
  EXPECT_EQ(caps->max_height, 0u);
  EXPECT_EQ(caps->decode_max_width, 0u);
}

TEST_F(VaCaps, NoHighProfileIsAnEmptyCaps) {
  fake.profiles = {VAProfileH264Main};
  auto caps = query();
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, Caps{});
  EXPECT_EQ(can_decode(*caps).error().text(), "unsupported: no H.264 High decode entrypoint");
}

TEST_F(VaCaps, FailedQueriesNameTheirCall) {
  // Each libva query is made to fail in turn, and the error keeps the name of the failing call.
  for (const char* call : {"vaQueryConfigProfiles", "vaQueryConfigEntrypoints", "vaGetConfigAttributes"}) {
    fake.fail(call, VA_STATUS_ERROR_OPERATION_FAILED);
    auto caps = query();
    ASSERT_FALSE(caps) << call;
    EXPECT_EQ(caps.error().as<VaError::Va>()->call, call);
  }
}

TEST(VaCapsText, PackedHeadersRefusal) {
  Caps caps;
  caps.encode_entrypoint = 8;
  caps.rate_control = VA_RC_CBR;
  caps.packed_headers = 0x3;
  EXPECT_EQ(can_encode(caps).error().text(),
            "unsupported: H.264 encode entrypoint EncSliceLP does not take packed SPS/PPS/slice "
            "headers (0x3)");
}

TEST(VaCapsText, Names) {
  // 0x12 is VA_RC_CQP | VA_RC_CBR, and the names come out with CQP before CBR; an entrypoint
  // without a name is "other".
  EXPECT_EQ(rate_control_names(0x12), (std::vector<std::string_view>{"CQP", "CBR"}));
  EXPECT_TRUE(rate_control_names(0).empty());
  EXPECT_EQ(rate_control_names(0xfff).size(), 7u);
  EXPECT_EQ(entrypoint_name(1), "VLD");
  EXPECT_EQ(entrypoint_name(6), "EncSlice");
  EXPECT_EQ(entrypoint_name(8), "EncSliceLP");
  EXPECT_EQ(entrypoint_name(2), "other");
}

}  // namespace
}  // namespace ovrin::va
