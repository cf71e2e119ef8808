/*
 * Appends CBOR encodings to out_. Integers, strings, byte strings and array counts share
 * write_head, which packs a major type and an argument into the shortest head. Floats, booleans
 * and null write fixed initial bytes. An array header writes only the count, so the caller must
 * follow it with that many items.
 */
#include <ovrin-proto/cbor.hpp>

#include <bit>

namespace ovrin::proto {

void CborWriter::write_head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  // Arguments below 24 fit in the low five bits of the initial byte, e.g. major 0 with 10 gives
  // the single byte 0x0A.
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  // Starts from the 8-byte form; the branches pick the narrowest of 1, 2 or 4 bytes that holds the
  // argument, e.g. 300 gives info 25 followed by 0x01 0x2C, most significant byte first.
  std::size_t width = 8;
  std::uint8_t info = 27;
  if (argument <= 0xFF) {
    width = 1;
    info = 24;
  } else if (argument <= 0xFFFF) {
    width = 2;
    info = 25;
  } else if (argument <= 0xFFFFFFFF) {
    width = 4;
    info = 26;
  }
  out_.push_back(static_cast<std::uint8_t>(initial | info));
  for (std::size_t i = width; i-- > 0;) {
    out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  }
}

void CborWriter::write_unsigned(std::uint64_t value) { write_head(0, value); }

void CborWriter::write_signed(std::int64_t value) {
  if (value >= 0) {
    write_head(0, static_cast<std::uint64_t>(value));
  } else {
    // CBOR negatives carry -1 - value, so -1 encodes as argument 0 and INT64_MIN as INT64_MAX, and
    // neither overflows.
    write_head(1, static_cast<std::uint64_t>(-1 - value));
  }
}

void CborWriter::write_f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  out_.push_back(0xFA);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

void CborWriter::write_f64(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  out_.push_back(0xFB);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

void CborWriter::write_bool(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }

void CborWriter::write_null() { out_.push_back(0xF6); }

void CborWriter::write_text(std::string_view text) {
  write_head(3, text.size());
  // Same element type on both sides, so the insert is one block copy.
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  out_.insert(out_.end(), first, first + text.size());
}

void CborWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  write_head(2, bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void CborWriter::write_array_header(std::uint64_t count) { write_head(4, count); }

}  // namespace ovrin::proto
