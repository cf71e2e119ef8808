#pragma once
// The CBOR subset every frame body is written in. The writer emits exactly one form per
// value (shortest integer arguments, definite lengths, f32 as 0xFA and f64 as 0xFB);
// the reader accepts what peers may legitimately send and reports anything else with
// the byte position it happened at.
//
// The reader never trusts a declared length: a text, byte string or list that claims
// more than is left fails as end of input before anything is allocated, and skipping
// walks nested items without recursion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ovrin-proto/decode_error.hpp>

namespace ovrin::proto {

class CborWriter {
 public:
  // Appends to `out`; nothing already in it is touched.
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void write_unsigned(std::uint64_t value);
  void write_signed(std::int64_t value);
  void write_f32(float value);
  void write_f64(double value);
  void write_bool(bool value);
  void write_null();
  void write_text(std::string_view text);
  void write_bytes(std::span<const std::uint8_t> bytes);
  void write_array_header(std::uint64_t count);

 private:
  void write_head(std::uint8_t major, std::uint64_t argument);

  std::vector<std::uint8_t>& out_;
};

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

  // An array header: its count, or nothing for an indefinite array (ended by a break).
  // The count is taken as written.
  [[nodiscard]] DecodeResult<std::optional<std::uint64_t>> read_array_header();
  // The header of a list whose elements are read next: as read_array_header, but a
  // count larger than the bytes left (every element takes at least one) fails as end
  // of input right away.
  [[nodiscard]] DecodeResult<std::optional<std::uint64_t>> read_list_header();
  // True (and consumed) when the next byte is the break that ends an indefinite item.
  [[nodiscard]] bool take_break();
  // True (and consumed) when the next byte is null.
  [[nodiscard]] bool take_null();

  [[nodiscard]] DecodeResult<std::uint16_t> read_u16();
  [[nodiscard]] DecodeResult<std::uint32_t> read_u32();
  [[nodiscard]] DecodeResult<std::uint64_t> read_u64();
  [[nodiscard]] DecodeResult<std::int32_t> read_i32();
  // Any integer (major type 0 or 1) that fits in 64 signed bits: enumeration indices.
  [[nodiscard]] DecodeResult<std::int64_t> read_i64();
  [[nodiscard]] DecodeResult<float> read_f32();
  [[nodiscard]] DecodeResult<double> read_f64();
  [[nodiscard]] DecodeResult<bool> read_bool();
  [[nodiscard]] DecodeResult<std::string> read_text();
  [[nodiscard]] DecodeResult<std::vector<std::uint8_t>> read_bytes();

  // Skips one complete item of any type, however deeply nested.
  [[nodiscard]] DecodeResult<void> skip();

 private:
  // Why a head could not be read; the reader does not move past a faulty head.
  enum class HeadFault : std::uint8_t { None, EndOfInput, Reserved, IndefiniteInteger, Tag };

  struct Head {
    std::size_t start = 0;
    std::uint8_t major = 0;
    std::uint8_t info = 0;  // the low five bits of the initial byte
    std::uint64_t argument = 0;
    HeadFault fault = HeadFault::None;
    [[nodiscard]] bool indefinite() const { return info == 31; }
  };

  // Reads an initial byte and its argument. Indefinite markers come back with info 31.
  // Heads are plain values rather than results: they are read for every item, and
  // their faults are turned into errors only where one is reported.
  [[nodiscard]] Head read_head();
  // As read_head, but a tag where a value belongs is a fault.
  [[nodiscard]] Head read_value_head();
  [[nodiscard]] static DecodeError head_error(const Head& head);
  [[nodiscard]] DecodeResult<std::uint64_t> read_unsigned(std::uint64_t max,
                                                          std::string_view expected);
  [[nodiscard]] DecodeResult<std::span<const std::uint8_t>> read_string(
      std::uint8_t major, std::string_view expected);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// What a head with this major type and info describes, for "unexpected type {}".
[[nodiscard]] CborType cbor_type_of(std::uint8_t major, std::uint8_t info);

}  // namespace ovrin::proto
