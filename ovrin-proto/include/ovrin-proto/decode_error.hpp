#pragma once
// The one error every wire decoder reports: what went wrong, where in the frame body,
// and a label or message that says which field or shape was expected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ovrin::proto {

// What the reader found where it wanted something else. Named in "unexpected type {}".
enum class CborType : std::uint8_t {
  Unsigned,
  Negative,
  ByteString,
  ByteStringIndefinite,
  Text,
  TextIndefinite,
  Array,
  ArrayIndefinite,
  Map,
  MapIndefinite,
  Tag,
  Bool,
  Null,
  Undefined,
  Simple,
  F16,
  F32,
  F64,
  Break,
  Reserved,
};

[[nodiscard]] std::string_view cbor_type_name(CborType type);

// Any integer CBOR can carry: value = magnitude, or -1 - magnitude when negative.
struct CborInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;

  [[nodiscard]] static CborInteger from(std::int64_t value);
  [[nodiscard]] std::string to_string() const;
  bool operator==(const CborInteger&) const = default;
};

enum class DecodeErrorKind : std::uint8_t {
  EndOfInput,
  InvalidUtf8,
  Overflow,        // `number`: the value that does not fit
  TypeMismatch,    // `found`: what stood there instead
  UnexpectedTag,   // `number`: the tag
  UnknownVariant,  // `number`: the index found
  MissingValue,    // `number`: the field's wire index
  Message,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Message;
  // Byte offset within the body being decoded.
  std::optional<std::size_t> position;
  // A field label ("ServerMsg::Ping::t") or a message ("expected u32").
  std::optional<std::string> detail;
  CborInteger number;
  CborType found = CborType::Reserved;

  [[nodiscard]] std::string text() const;
  bool operator==(const DecodeError&) const = default;

  [[nodiscard]] static DecodeError end_of_input(std::size_t position);
  [[nodiscard]] static DecodeError invalid_utf8(std::size_t position);
  [[nodiscard]] static DecodeError overflow(CborInteger value, std::size_t position,
                                            std::string_view target);
  [[nodiscard]] static DecodeError type_mismatch(CborType found, std::size_t position,
                                                 std::string_view expected);
  [[nodiscard]] static DecodeError unexpected_tag(std::uint64_t tag, std::size_t position);
  [[nodiscard]] static DecodeError unknown_variant(std::int64_t index, std::size_t position,
                                                   std::string_view type_name);
  [[nodiscard]] static DecodeError missing_value(std::uint64_t index, std::string label,
                                                 std::size_t begin);
  [[nodiscard]] static DecodeError message(std::string text,
                                           std::optional<std::size_t> position);
};

template <class T>
using DecodeResult = tl::expected<T, DecodeError>;

}  // namespace ovrin::proto
