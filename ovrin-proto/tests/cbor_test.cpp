/*
 * Checks the CBOR writer and reader against hand-written hex bytes. The writer must use the
 * shortest integer argument, fixed float widths and definite-length strings. The reader must
 * accept any argument width whose value fits the target. It must refuse wrong types, overflow,
 * invalid UTF-8, tags and lengths beyond the input, and report each refusal as text with a byte
 * position. skip must consume exactly one item of any shape, even at a million nesting levels, and
 * refuse malformed input.
 */
#include <ovrin-proto/cbor.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"

namespace ovrin::proto {
namespace {

using test::hex;
using test::to_hex;

TEST(CborWriter, WritesShortestIntegerArguments) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  // Each case crosses an argument-size boundary: values up to 23 sit in the initial byte, 24 takes
  // one extra byte (18 18), 256 takes two and 65536 four. Negatives are stored as -1 - n, so -25
  // becomes n = 24 and encodes as 38 18. The int64 minimum becomes n = 2^63 - 1 with an eight-byte
  // argument.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65535, "19 FF FF"},
      {65536, "1A 00 01 00 00"},
      {4294967295, "1A FF FF FF FF"},
      {4294967296, "1B 00 00 00 01 00 00 00 00"},
      {-1, "20"},
      {-24, "37"},
      {-25, "38 18"},
      {-257, "39 01 00"},
      {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    CborWriter(out).write_signed(c.value);
    EXPECT_EQ(to_hex(out), c.bytes) << c.value;
  }
  std::vector<std::uint8_t> out;
  // The largest unsigned value does not fit int64, so it goes through write_unsigned and fills the
  // eight-byte argument.
  CborWriter(out).write_unsigned(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_hex(out), "1B FF FF FF FF FF FF FF FF");
}

TEST(CborWriter, WritesFixedFloatWidthsAndDefiniteStrings) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  w.write_f32(1.5F);
  w.write_f64(1.5);
  w.write_text("ab");
  w.write_bytes(std::vector<std::uint8_t>{1, 2});
  w.write_bool(true);
  w.write_null();
  w.write_array_header(30);
  // FA and FB head the 4- and 8-byte floats, 62 is text of length 2 and 42 bytes of length 2. F5
  // is true and F6 null. 98 1E is an array of 30, which needs a one-byte argument because 30
  // exceeds 23.
  EXPECT_EQ(to_hex(out), "FA 3F C0 00 00 FB 3F F8 00 00 00 00 00 00 62 61 62 42 01 02 F5 F6 98 1E");
}

TEST(CborReader, AcceptsAnyArgumentWidthWhenTheValueFits) {
  // Non-shortest arguments are accepted: an eight-byte 5 and a four-byte 65535 both fit u16. 39 01
  // 00 is -1 - 256 = -257.
  const auto bytes = hex("1B 00 00 00 00 00 00 00 05  1A 00 00 FF FF  39 01 00  38 18");
  CborReader r(bytes);
  EXPECT_EQ(r.read_u16().value(), 5);
  EXPECT_EQ(r.read_u16().value(), 65535);
  EXPECT_EQ(r.read_i32().value(), -257);
  EXPECT_EQ(r.read_i64().value(), -25);
  EXPECT_EQ(r.remaining(), 0U);
}

TEST(CborReader, ReadsF32WidenedIntoF64) {
  // An f32 read as f64 is widened, whereas the refusal cases below reject f16 for f64 and f64 for
  // f32.
  const auto bytes = hex("FA 3F C0 00 00");
  CborReader r(bytes);
  EXPECT_EQ(r.read_f64().value(), 1.5);
}

// Each case reads one value of the named kind and must fail with this text.
TEST(CborReader, RefusesWhatTheTypeTableDoesNotAccept) {
  using Read = std::function<std::string(CborReader&)>;
  // Turns a successful read into "ok" and a failed one into its error text, so every case compares
  // one string.
  const auto err = [](auto result) { return result ? std::string("ok") : result.error().text(); };
  const Read u16 = [&](CborReader& r) { return err(r.read_u16()); };
  const Read u32 = [&](CborReader& r) { return err(r.read_u32()); };
  const Read i32 = [&](CborReader& r) { return err(r.read_i32()); };
  const Read f32 = [&](CborReader& r) { return err(r.read_f32()); };
  const Read f64 = [&](CborReader& r) { return err(r.read_f64()); };
  const Read boolean = [&](CborReader& r) { return err(r.read_bool()); };
  const Read text = [&](CborReader& r) { return err(r.read_text()); };
  const Read bytes = [&](CborReader& r) { return err(r.read_bytes()); };
  const Read array = [&](CborReader& r) { return err(r.read_array_header()); };
  const Read list = [&](CborReader& r) { return err(r.read_list_header()); };
  struct Case {
    const char* input;
    Read read;
    const char* text;
  };
  // read_list_header checks the declared count against the remaining bytes, needing at least one
  // byte per element. So 9B with 2^32 elements, or 82 with one byte left, fails. read_array_header
  // reports the same 9B header as ok. Errors point at the item's start even when the shortfall
  // lies in its body.
  const Case cases[] = {
      {"1A 00 01 00 00", u16, "65536 overflows target type at position 0: expected u16"},
      {"1B 00 00 00 01 00 00 00 00", u32,
       "4294967296 overflows target type at position 0: expected u32"},
      {"20", u32, "unexpected type negative integer at position 0: expected u32"},
      {"61 31", u32, "unexpected type text at position 0: expected u32"},
      {"1A 80 00 00 00", i32, "2147483648 overflows target type at position 0: expected i32"},
      {"3A 80 00 00 00", i32, "-2147483649 overflows target type at position 0: expected i32"},
      {"FB 3F F8 00 00 00 00 00 00", f32, "unexpected type f64 at position 0: expected f32"},
      {"F9 3E 00", f64, "unexpected type f16 at position 0: expected f64"},
      {"01", boolean, "unexpected type unsigned integer at position 0: expected bool"},
      {"F6", boolean, "unexpected type null at position 0: expected bool"},
      {"7F 61 61 FF", text,
       "unexpected type indefinite text at position 0: expected text (definite length)"},
      {"5F 41 61 FF", bytes,
       "unexpected type indefinite bytes at position 0: expected bytes (definite length)"},
      {"62 C3 28", text, "invalid utf-8 at position 0"},
      {"63 ED A0 80", text, "invalid utf-8 at position 0"},
      // Declared lengths beyond the input fail before anything is allocated.
      {"7B FF FF FF FF FF FF FF FF 61", text, "end of input bytes at position 0"},
      {"5A FF FF FF F0 00", bytes, "end of input bytes at position 0"},
      {"9B 00 00 00 01 00 00 00 00 00", list, "end of input bytes at position 0"},
      {"82 00", list, "end of input bytes at position 0"},
      {"9B 00 00 00 01 00 00 00 00 00", array, "ok"},
      {"19 01", u16, "end of input bytes at position 0"},
      {"", u32, "end of input bytes at position 0"},
      {"FA 3F C0", f32, "end of input bytes at position 0"},
      {"C1 05", u32, "unexpected tag 1 at position 0"},
      {"1C", u32, "reserved additional information at position 0"},
      {"A0", array, "unexpected type map at position 0: expected array"},
  };
  for (const auto& c : cases) {
    const auto input = hex(c.input);
    CborReader r(input);
    EXPECT_EQ(c.read(r), c.text) << c.input;
  }
}

TEST(CborReader, SkipsOneWholeItemOfAnyShape) {
  // A map holding a tagged text, an indefinite byte string, floats, simple values and
  // nested indefinite lists; the trailing 07 must stay unread.
  const auto bytes = hex(
      "A3 01 C1 62 68 69 "
      "02 5F 41 01 42 02 03 FF "
      "03 9F F9 3C 00 FA 3F C0 00 00 FB 3F F8 00 00 00 00 00 00 F4 F5 F6 F7 F8 20 "
      "9F 80 A0 FF 82 9F FF 00 FF "
      "07");
  CborReader r(bytes);
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.remaining(), 1U);
}

TEST(CborReader, SkipsAMillionLevelsOfNestingWithoutRecursion) {
  // Each shape opens kDepth levels before its first leaf, and skip must walk them without one call
  // per level.
  constexpr std::size_t kDepth = 1'000'000;
  const auto check = [](const std::vector<std::uint8_t>& body) {
    CborReader r(body);
    ASSERT_TRUE(r.skip());
    EXPECT_EQ(r.remaining(), 0U);
  };
  // kDepth indefinite-list openers followed by kDepth breaks.
  std::vector<std::uint8_t> indefinite(kDepth, 0x9F);
  indefinite.insert(indefinite.end(), kDepth, 0xFF);
  check(indefinite);

  // kDepth one-element arrays nested in each other, closed by a single 00 leaf.
  std::vector<std::uint8_t> definite(kDepth, 0x81);
  definite.push_back(0x00);
  check(definite);

  // Alternating kinds defeat folding of neighbouring levels: [_ [[_ [ ... ], 0] ...
  std::vector<std::uint8_t> mixed;
  // Headers alternate between an indefinite list and a two-element array, filling the first kDepth
  // bytes.
  for (std::size_t i = 0; i < kDepth / 2; ++i) {
    mixed.push_back(0x9F);
    mixed.push_back(0x82);
  }
  for (std::size_t i = 0; i < kDepth / 2; ++i) {
    mixed.push_back(0x00);
    mixed.push_back(0xFF);
  }
  // The innermost 82 still lacks its two elements; the first 00 above serves as one.
  mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(kDepth), 0x00);
  check(mixed);
}

TEST(CborReader, SkipRefusesMalformedItems) {
  struct Case {
    const char* input;
    const char* text;
  };
  // A missing break is reported where the walk ran out, position 3, just past the last byte. A
  // count too large for the input fails at its own header. BB declares 2^31 map pairs, that is
  // 2^32 items, against eight bytes. 5F accepts only byte-string chunks, C1 needs a following
  // item, and 1F asks for an indefinite integer.
  const Case cases[] = {
      {"9F 01 02", "end of input bytes at position 3"},
      {"82 01", "end of input bytes at position 0"},
      // The inner list's two items fit in what is left, but not beside the outer
      // list's second item: refused at the header, before walking on.
      {"82 82 82 00", "end of input bytes at position 1"},
      {"81 FF", "unexpected type break at position 1"},
      {"FF", "unexpected type break at position 0"},
      {"BB 00 00 00 00 80 00 00 00 00", "end of input bytes at position 0"},
      {"5F 61 61 FF", "unexpected type text at position 1: expected a definite string chunk"},
      {"7A 00 01 00 00 61", "end of input bytes at position 0"},
      {"C1", "end of input bytes at position 1"},
      {"9F C1 FF", "unexpected type break at position 2"},
      {"FC", "reserved additional information at position 0"},
      {"1F", "indefinite length on a type that has none at position 0"},
  };
  for (const auto& c : cases) {
    const auto input = hex(c.input);
    CborReader r(input);
    auto result = r.skip();
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.text) << c.input;
  }
}

}  // namespace
}  // namespace ovrin::proto
