/*
 * Tests the byte- and bit-level layer of the H.264 parser: split_annexb cuts an Annex B stream
 * into NAL units at start codes and reads each unit's header byte, unescape_rbsp removes
 * emulation-prevention bytes, and BitReader reads fixed-width fields and Exp-Golomb codes. Most
 * tests are tables of inputs and expected results checked in a loop. Failures are compared by
 * their error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bits.hpp"
#include "ovrin-va/h264/annexb.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bytes_of_bits;

// split_annexb hands back views into the stream; copying each unit into its own vector lets whole
// lists of units be compared by value with EXPECT_EQ.
std::vector<Bytes> units_of(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const NalUnit& unit : split_annexb(stream)) out.emplace_back(unit.data.begin(), unit.data.end());
  return out;
}

TEST(SplitAnnexB, Cases) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  };
  // The rows pin the edge cases. 00 00 02 is not a start code, so that stream yields nothing. A
  // start code with nothing after it yields no empty unit. Trailing zero bytes are cut from the
  // last unit. A run of zeros followed by 00 00 01 counts as part of a four-byte code, so the unit
  // between is dropped. Bytes before the first code are skipped. A lone 00 01 inside a unit is
  // kept as data.
  const Case cases[] = {
      {"empty", {}, {}},
      {"two bytes", {0, 0}, {}},
      {"no start code", {0x67, 0, 0, 2, 0x68}, {}},
      {"a bare start code", {0, 0, 1}, {}},
      {"four-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"three-byte codes", {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"trailing zeros", {0, 0, 1, 0x65, 0x80, 0, 0}, {{0x65, 0x80}}},
      {"a zero-only unit is dropped", {0, 0, 1, 0, 0, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"bytes before the first code", {9, 9, 0, 1, 0, 0, 1, 0x68, 0, 1}, {{0x68, 0, 1}}},
      {"a 01 right after the code", {0, 0, 1, 1, 0, 0, 1, 0x68}, {{1}, {0x68}}},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(units_of(c.stream), c.units) << c.name;
}

// The header byte splits as nal_ref_idc in bits 6..5 and nal_unit_type in bits 4..0. For example,
// 0x65 = 0110 0101 gives ref_idc 3 and type 5. 0x80 sets only the top bit, so both fields read 0.
TEST(SplitAnnexB, HeaderFields) {
  struct Case {
    std::uint8_t header;
    std::uint8_t type;
    std::uint8_t ref_idc;
  };
  for (const Case c : {Case{0x65, 5, 3}, Case{0x41, 1, 2}, Case{0x80, 0, 0}, Case{0x06, 6, 0}}) {
    const Bytes stream{0, 0, 1, c.header, 0xFF};
    const auto units = split_annexb(stream);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].nal_unit_type, c.type);
    EXPECT_EQ(units[0].nal_ref_idc, c.ref_idc);
    // The unit's data starts at the header byte, three bytes into the stream just past 00 00 01,
    // and points into the caller's buffer rather than a copy.
    EXPECT_EQ(units[0].data.data(), stream.data() + 3) << "borrows the stream";
  }
}

// An 03 that follows 00 00 is dropped even at the very end of the input. Only that one 03 goes, so
// 00 00 03 03 keeps its second 03. The zero count restarts after a drop, so the second 00 00 03 in
// the fifth row is found as well.
TEST(UnescapeRbsp, Cases) {
  const std::pair<Bytes, Bytes> cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3}, {0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 3}, {0, 3}},
      {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_rbsp(in), out);
}

// ue is 2^z - 1 plus the z-bit suffix, where z is the count of leading zeros. For "00101", z is 2
// and the suffix is 01, giving 3 + 1 = 4. se maps an odd k to (k+1)/2 and an even k to -k/2, so 4
// becomes -2. pos() must land right after the code.
TEST(BitReader, ExpGolombCodes) {
  struct Case {
    const char* bits;
    std::uint32_t ue;
    std::int32_t se;
  };
  const Case cases[] = {{"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00101", 4, -2}};
  for (const Case& c : cases) {
    const auto data = bytes_of_bits(c.bits);
    BitReader ue(data);
    EXPECT_EQ(ue.read_ue(), c.ue) << c.bits;
    EXPECT_EQ(ue.pos(), std::string_view(c.bits).size());
    BitReader se(data);
    EXPECT_EQ(se.read_se(), c.se) << c.bits;
  }
}

// 31 zeros, a 1 and 31 ones give 2^31 - 1 + 2^31 - 1 = 4294967294, the largest ue; as se that even
// value maps to -2147483647. Ending the suffix in 0 gives 4294967293, which is odd and maps to
// +2147483647.
TEST(BitReader, LongestCodesAndTheirLimits) {
  const std::string zeros31(31, '0');
  const std::string ones31(31, '1');
  auto data = bytes_of_bits(zeros31 + "1" + ones31);
  EXPECT_EQ(BitReader(data).read_ue(), 4294967294u);
  EXPECT_EQ(BitReader(data).read_se(), -2147483647);
  data = bytes_of_bits(zeros31 + "1" + std::string(30, '1') + "0");
  EXPECT_EQ(BitReader(data).read_se(), 2147483647);

  struct Case {
    std::string bits;
    const char* error;
  };
  // 32 leading zeros are refused as too long. "00000001" has seven zeros whose seven suffix bits
  // lie past the end of the data, because bytes_of_bits pads only to the byte. The empty input
  // fails on the very first bit.
  const Case failures[] = {
      {std::string(32, '0') + "1" + std::string(40, '1'), "bitstream: Exp-Golomb code too long"},
      {"00000001", "bitstream: unexpected end of header"},  // the 1 is the data's last bit
      {"", "bitstream: unexpected end of header"},
  };
  for (const Case& c : failures) {
    const auto bytes = bytes_of_bits(c.bits);
    BitReader ue(bytes);
    EXPECT_EQ(ue.read_ue().error().text(), c.error) << c.bits;
    BitReader se(bytes);
    EXPECT_EQ(se.read_se().error().text(), c.error) << c.bits;
  }
}

// 0xA5 = 1010 0101: four bits give 0xA, then a 0 bit. The next 32 bits are 101, then 0x0F, 0xFF,
// 0x00 and the top five bits 00010 of 0x12. Regrouped, that is 1010 0001 1111 1111 1110 0000 0000
// 0010 = 0xA1FFE002, leaving pos at 37.
TEST(BitReader, FixedWidthReads) {
  const Bytes data{0xA5, 0x0F, 0xFF, 0x00, 0x12};
  BitReader r(data);
  // A width over 32 is refused before any bit is consumed, so the position stays at 0.
  EXPECT_EQ(r.read_bits(33).error().text(), "bitstream: field wider than 32 bits");
  EXPECT_EQ(r.pos(), 0u);
  EXPECT_EQ(r.read_bits(4), 0xAu);
  EXPECT_EQ(r.read_bit(), false);
  EXPECT_EQ(r.read_bits(32), 0xA1FFE002u);
  EXPECT_EQ(r.pos(), 37u);
  // A read past the end fails but still moves the position to the end of the data, 40 here, not
  // back to 37.
  EXPECT_EQ(r.read_bits(4).error().text(), "bitstream: unexpected end of header");
  EXPECT_EQ(r.pos(), 40u);

  BitReader empty(std::span<const std::uint8_t>{});
  // A zero-width read succeeds with 0 even on empty data; only a read that needs a bit reports the
  // end.
  EXPECT_EQ(empty.read_bits(0), 0u);
  EXPECT_EQ(empty.read_bit().error().text(), "bitstream: unexpected end of header");
}

}  // namespace
}  // namespace ovrin::va
