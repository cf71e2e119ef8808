/*
 * Builds and formats decode errors. Each factory fills a DecodeError with a kind, an optional
 * position, optional detail text, a number and the CBOR type found, and text() turns these into
 * one readable line. CborInteger keeps CBOR's split of sign and magnitude, so it can print any
 * CBOR integer, including those below INT64_MIN.
 */
#include <ovrin-proto/decode_error.hpp>

#include <utility>

namespace ovrin::proto {

// Any value outside the listed enumerators falls back to "unknown".
std::string_view cbor_type_name(CborType type) {
  switch (type) {
    case CborType::Unsigned:
      return "unsigned integer";
    case CborType::Negative:
      return "negative integer";
    case CborType::ByteString:
      return "bytes";
    case CborType::ByteStringIndefinite:
      return "indefinite bytes";
    case CborType::Text:
      return "text";
    case CborType::TextIndefinite:
      return "indefinite text";
    case CborType::Array:
      return "array";
    case CborType::ArrayIndefinite:
      return "indefinite array";
    case CborType::Map:
      return "map";
    case CborType::MapIndefinite:
      return "indefinite map";
    case CborType::Tag:
      return "tag";
    case CborType::Bool:
      return "bool";
    case CborType::Null:
      return "null";
    case CborType::Undefined:
      return "undefined";
    case CborType::Simple:
      return "simple value";
    case CborType::F16:
      return "f16";
    case CborType::F32:
      return "f32";
    case CborType::F64:
      return "f64";
    case CborType::Break:
      return "break";
    case CborType::Reserved:
      return "reserved";
  }
  return "unknown";
}

// Uses the same mapping as CBOR negative integers: -5 is stored as magnitude 4 with negative set.
CborInteger CborInteger::from(std::int64_t value) {
  if (value >= 0) {
    return {static_cast<std::uint64_t>(value), false};
  }
  return {static_cast<std::uint64_t>(-1 - value), true};
}

std::string CborInteger::to_string() const {
  if (!negative) {
    return std::to_string(magnitude);
  }
  // -1 - magnitude; the one value whose absolute value overflows 64 bits is spelled out.
  if (magnitude == UINT64_MAX) {
    return "-18446744073709551616";
  }
  std::string text(1, '-');
  // Adds one back to recover the absolute value, e.g. magnitude 4 prints as -5.
  text += std::to_string(magnitude + 1);
  return text;
}

std::string DecodeError::text() const {
  std::string out;
  switch (kind) {
    case DecodeErrorKind::EndOfInput:
      out = "end of input bytes";
      break;
    case DecodeErrorKind::InvalidUtf8:
      out = "invalid utf-8";
      break;
    case DecodeErrorKind::Overflow:
      out = number.to_string() + " overflows target type";
      break;
    case DecodeErrorKind::TypeMismatch:
      out = "unexpected type ";
      out += cbor_type_name(found);
      break;
    case DecodeErrorKind::UnexpectedTag:
      out = "unexpected tag " + number.to_string();
      break;
    case DecodeErrorKind::UnknownVariant:
      out = "unknown enum variant " + number.to_string();
      break;
    // MissingValue and Message return early because they place the position and the detail
    // differently from the shared suffix below.
    case DecodeErrorKind::MissingValue:
      out = "missing value at index " + number.to_string();
      if (detail) {
        out += " (" + *detail + ")";
      }
      if (position) {
        out += " in map or array starting at position " + std::to_string(*position);
      }
      return out;
    case DecodeErrorKind::Message:
      out = detail.value_or("malformed message");
      if (position) {
        out += " at position " + std::to_string(*position);
      }
      return out;
  }
  // The other kinds end with " at position N" and then ": detail", e.g. a type mismatch at 7 with
  // detail x reads "unexpected type text at position 7: x".
  if (position) {
    out += " at position " + std::to_string(*position);
  }
  if (detail) {
    out += ": " + *detail;
  }
  return out;
}

namespace {

// An empty label becomes no detail, so text() adds no trailing ": ".
std::optional<std::string> optional_text(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

DecodeError DecodeError::end_of_input(std::size_t pos) {
  // Only TypeMismatch prints the found type, so every other factory fills it with Reserved.
  return {DecodeErrorKind::EndOfInput, pos, std::nullopt, {}, CborType::Reserved};
}

DecodeError DecodeError::invalid_utf8(std::size_t pos) {
  return {DecodeErrorKind::InvalidUtf8, pos, std::nullopt, {}, CborType::Reserved};
}

DecodeError DecodeError::overflow(CborInteger value, std::size_t pos, std::string_view target) {
  return {DecodeErrorKind::Overflow, pos, optional_text(target), value, CborType::Reserved};
}

DecodeError DecodeError::type_mismatch(CborType found_type, std::size_t pos,
                                       std::string_view expected) {
  return {DecodeErrorKind::TypeMismatch, pos, optional_text(expected), {}, found_type};
}

DecodeError DecodeError::unexpected_tag(std::uint64_t tag, std::size_t pos) {
  return {DecodeErrorKind::UnexpectedTag, pos, std::nullopt, CborInteger{tag, false},
          CborType::Reserved};
}

DecodeError DecodeError::unknown_variant(std::int64_t index, std::size_t pos,
                                         std::string_view type_name) {
  return {DecodeErrorKind::UnknownVariant, pos, optional_text(type_name),
          CborInteger::from(index), CborType::Reserved};
}

DecodeError DecodeError::missing_value(std::uint64_t index, std::string label,
                                       std::size_t begin) {
  // For MissingValue the position is where the enclosing map or array began, which is how text()
  // words it.
  return {DecodeErrorKind::MissingValue, begin, std::move(label), CborInteger{index, false},
          CborType::Reserved};
}

// A nullopt position leaves the message without the " at position" suffix.
DecodeError DecodeError::message(std::string text_, std::optional<std::size_t> pos) {
  return {DecodeErrorKind::Message, pos, std::move(text_), {}, CborType::Reserved};
}

}  // namespace ovrin::proto
