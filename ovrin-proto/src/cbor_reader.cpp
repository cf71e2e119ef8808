/*
 * Reads CBOR items from a byte span for the message decoders. read_head splits the initial byte
 * into major type and additional information and loads any 1, 2, 4 or 8 byte big-endian argument.
 * Each typed reader builds on it and refuses tags through read_value_head. When a typed reader
 * fails, pos_ stays at the item's first byte, so the error's position is the item's start and
 * another reader can be tried at the same spot; on success pos_ moves past the whole item. Typed
 * readers take only definite-length strings, while skip steps over any well-formed item,
 * indefinite forms and tags included, without recursion.
 */
#include <ovrin-proto/cbor.hpp>

#include <bit>
#include <cstring>
#include <limits>

#include <ovrin-utf8/utf8.hpp>

#include "skip_stack.hpp"

namespace ovrin::proto {

namespace {

// CBOR major types, the top three bits of an item's initial byte; major 7 (simple values and
// floats) has no constant and falls to the default branches below.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;

// Whole initial bytes of major 7: info 20, 21 and 22 for false, true and null, info 26 and 27 for
// a 4 or 8 byte IEEE float, info 31 for the break that closes an indefinite item.
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;
constexpr std::uint8_t kF32 = 0xFA;
constexpr std::uint8_t kF64 = 0xFB;
constexpr std::uint8_t kBreak = 0xFF;

// Big-endian load of n bytes (n at most 8): bytes 01 02 give 0x0102 = 258.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

// Names what an initial byte holds, only for error texts. Major 7 is told apart by info: 0xF9
// (info 25) is F16, 0xF7 (info 23) Undefined, and info 0 to 19 or 24 is Simple.
CborType cbor_type_of(std::uint8_t major, std::uint8_t info) {
  const bool indefinite = info == 31;
  switch (major) {
    case kMajorUnsigned:
      return CborType::Unsigned;
    case kMajorNegative:
      return CborType::Negative;
    case kMajorBytes:
      return indefinite ? CborType::ByteStringIndefinite : CborType::ByteString;
    case kMajorText:
      return indefinite ? CborType::TextIndefinite : CborType::Text;
    case kMajorArray:
      return indefinite ? CborType::ArrayIndefinite : CborType::Array;
    case kMajorMap:
      return indefinite ? CborType::MapIndefinite : CborType::Map;
    case kMajorTag:
      return CborType::Tag;
    default:
      break;
  }
  switch (info) {
    case 20:
    case 21:
      return CborType::Bool;
    case 22:
      return CborType::Null;
    case 23:
      return CborType::Undefined;
    case 25:
      return CborType::F16;
    case 26:
      return CborType::F32;
    case 27:
      return CborType::F64;
    case 31:
      return CborType::Break;
    case 28:
    case 29:
    case 30:
      return CborType::Reserved;
    default:
      return CborType::Simple;
  }
}

// On any fault pos_ is left where it was and head.start marks the initial byte; only a complete
// head advances pos_.
CborReader::Head CborReader::read_head() {
  Head head;
  head.start = pos_;
  if (pos_ >= bytes_.size()) {
    head.fault = HeadFault::EndOfInput;
    return head;
  }
  const std::uint8_t initial = bytes_[pos_];
  head.major = static_cast<std::uint8_t>(initial >> 5);
  head.info = static_cast<std::uint8_t>(initial & 0x1F);
  std::size_t extra = 0;
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    // Info 24, 25, 26, 27 need 1, 2, 4, 8 argument bytes; for major 7 these carry a simple value
    // or float bits.
    extra = std::size_t{1} << (head.info - 24);
  } else if (head.info == 31) {
    // Indefinite lengths exist only for strings, arrays and maps; 0xFF is the break.
    if (head.major == kMajorUnsigned || head.major == kMajorNegative ||
        head.major == kMajorTag) {
      head.fault = HeadFault::IndefiniteInteger;
      return head;
    }
  } else {
    head.fault = HeadFault::Reserved;
    return head;
  }
  // remaining() is at least 1 here because pos_ < size, so the subtraction cannot wrap. For
  // example, 0x1A with only three bytes after it needs 4, so this fails as end of input.
  if (remaining() - 1 < extra) {
    head.fault = HeadFault::EndOfInput;
    return head;
  }
  if (extra != 0) {
    head.argument = load_be(bytes_.data() + pos_ + 1, extra);
  }
  pos_ += 1 + extra;
  return head;
}

// A tag is read in full and then undone, so the UnexpectedTag error and pos_ both point at the
// tag's first byte.
CborReader::Head CborReader::read_value_head() {
  Head head = read_head();
  if (head.fault == HeadFault::None && head.major == kMajorTag) {
    pos_ = head.start;
    head.fault = HeadFault::Tag;
  }
  return head;
}

// None falls through to end_of_input as well; the error's position is always the head's first
// byte.
DecodeError CborReader::head_error(const Head& head) {
  switch (head.fault) {
    case HeadFault::None:
    case HeadFault::EndOfInput:
      break;
    case HeadFault::Reserved:
      return DecodeError::message("reserved additional information", head.start);
    case HeadFault::IndefiniteInteger:
      return DecodeError::message("indefinite length on a type that has none", head.start);
    case HeadFault::Tag:
      return DecodeError::unexpected_tag(head.argument, head.start);
  }
  return DecodeError::end_of_input(head.start);
}

// Returns the element count, or an empty optional for an indefinite array whose items run up to a
// break the caller must take.
DecodeResult<std::optional<std::uint64_t>> CborReader::read_array_header() {
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  if (head.major != kMajorArray) {
    pos_ = head.start;
    return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                     head.start, "expected array"));
  }
  if (head.indefinite()) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>{head.argument};
}

// Each item needs at least one byte, so a count above the bytes left cannot be met; it fails as
// end of input at the header, which is rewound. Indefinite arrays pass unchecked.
DecodeResult<std::optional<std::uint64_t>> CborReader::read_list_header() {
  const std::size_t start = pos_;
  auto header = read_array_header();
  if (header && header->has_value() && **header > remaining()) {
    pos_ = start;
    return tl::unexpected(DecodeError::end_of_input(start));
  }
  return header;
}

// Consumes the byte only when it is the wanted one; at end of input or on any other byte, returns
// false and moves nothing.
bool CborReader::take_break() {
  if (pos_ < bytes_.size() && bytes_[pos_] == kBreak) {
    ++pos_;
    return true;
  }
  return false;
}

bool CborReader::take_null() {
  if (pos_ < bytes_.size() && bytes_[pos_] == kNull) {
    ++pos_;
    return true;
  }
  return false;
}

// Only major 0 is accepted; a negative integer is a type mismatch even when small. The value must
// not exceed `max`, and `expected` names the target in the error.
DecodeResult<std::uint64_t> CborReader::read_unsigned(std::uint64_t max,
                                                      std::string_view expected) {
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  if (head.major != kMajorUnsigned) {
    pos_ = head.start;
    return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                     head.start, expected));
  }
  if (head.argument > max) {
    pos_ = head.start;
    return tl::unexpected(
        DecodeError::overflow(CborInteger{head.argument, false}, head.start, expected));
  }
  return head.argument;
}

// The cast keeps every bit because read_unsigned has already refused values above 65535.
DecodeResult<std::uint16_t> CborReader::read_u16() {
  return read_unsigned(std::numeric_limits<std::uint16_t>::max(), "expected u16")
      .map([](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}

DecodeResult<std::uint32_t> CborReader::read_u32() {
  return read_unsigned(std::numeric_limits<std::uint32_t>::max(), "expected u32")
      .map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

DecodeResult<std::uint64_t> CborReader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "expected u64");
}

DecodeResult<std::int64_t> CborReader::read_i64() {
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (head.major != kMajorUnsigned && head.major != kMajorNegative) {
    pos_ = head.start;
    return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                     head.start, "expected integer"));
  }
  const bool negative = head.major == kMajorNegative;
  // Magnitudes up to 2^63-1 are kept: negative 2^63-1 gives -1 - (2^63-1) = INT64_MIN, while 2^63
  // and above overflow either way.
  if (head.argument > kMax) {
    pos_ = head.start;
    return tl::unexpected(DecodeError::overflow(CborInteger{head.argument, negative},
                                                head.start, "expected i64"));
  }
  const auto magnitude = static_cast<std::int64_t>(head.argument);
  return negative ? -1 - magnitude : magnitude;
}

DecodeResult<std::int32_t> CborReader::read_i32() {
  const std::size_t start = pos_;
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  if (head.major != kMajorUnsigned && head.major != kMajorNegative) {
    pos_ = start;
    return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                     start, "expected i32"));
  }
  // A negative item -1-n fits exactly when n fits the positive range.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const bool negative = head.major == kMajorNegative;
  if (head.argument > kMax) {
    pos_ = start;
    return tl::unexpected(
        DecodeError::overflow(CborInteger{head.argument, negative}, start, "expected i32"));
  }
  // The head 0x20 (major 1, argument 0) gives -1; argument 2147483647 with major 1 gives
  // INT32_MIN.
  const auto magnitude = static_cast<std::int32_t>(head.argument);
  return negative ? -1 - magnitude : magnitude;
}

// Only the 4-byte float form 0xFA is taken; half and double precision are type mismatches, and
// fewer than five bytes fail as end of input without moving pos_.
DecodeResult<float> CborReader::read_f32() {
  const std::size_t start = pos_;
  if (pos_ < bytes_.size() && bytes_[pos_] == kF32) {
    if (remaining() < 5) {
      return tl::unexpected(DecodeError::end_of_input(start));
    }
    const auto bits = static_cast<std::uint32_t>(load_be(bytes_.data() + pos_ + 1, 4));
    pos_ += 5;
    return std::bit_cast<float>(bits);
  }
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  // The head was read only to name what stood here and to report malformed heads; it is undone.
  pos_ = start;
  return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                   start, "expected f32"));
}

DecodeResult<double> CborReader::read_f64() {
  const std::size_t start = pos_;
  if (pos_ < bytes_.size() && bytes_[pos_] == kF64) {
    if (remaining() < 9) {
      return tl::unexpected(DecodeError::end_of_input(start));
    }
    const std::uint64_t bits = load_be(bytes_.data() + pos_ + 1, 8);
    pos_ += 9;
    return std::bit_cast<double>(bits);
  }
  // A 4-byte float is widened without loss; a half-precision 0xF9 is still refused.
  if (pos_ < bytes_.size() && bytes_[pos_] == kF32) {
    return read_f32().map([](float v) { return static_cast<double>(v); });
  }
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  pos_ = start;
  return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                   start, "expected f64"));
}

DecodeResult<bool> CborReader::read_bool() {
  const std::size_t start = pos_;
  // Only the two exact bytes count; other simple values, null included, are mismatches.
  if (pos_ < bytes_.size() && (bytes_[pos_] == kFalse || bytes_[pos_] == kTrue)) {
    return bytes_[pos_++] == kTrue;
  }
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  pos_ = start;
  return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                   start, "expected bool"));
}

// The returned span views bytes_ directly, so it is only valid as long as the buffer the reader
// was given.
DecodeResult<std::span<const std::uint8_t>> CborReader::read_string(std::uint8_t major,
                                                                    std::string_view expected) {
  const std::size_t start = pos_;
  const Head head = read_value_head();
  if (head.fault != HeadFault::None) {
    return tl::unexpected(head_error(head));
  }
  if (head.major != major || head.indefinite()) {
    pos_ = start;
    return tl::unexpected(DecodeError::type_mismatch(cbor_type_of(head.major, head.info),
                                                     start, expected));
  }
  // Compared as 64-bit before the cast, so a length beyond size_t on a narrow platform also fails
  // here rather than wrapping.
  if (head.argument > remaining()) {
    pos_ = start;
    return tl::unexpected(DecodeError::end_of_input(start));
  }
  const auto n = static_cast<std::size_t>(head.argument);
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<std::string> CborReader::read_text() {
  const std::size_t start = pos_;
  auto raw = read_string(kMajorText, "expected text (definite length)");
  if (!raw) {
    return tl::unexpected(std::move(raw.error()));
  }
  // The string is checked as a whole; on failure pos_ goes back to the text head, not to the
  // offending byte.
  if (!utf8::is_valid(*raw)) {
    pos_ = start;
    return tl::unexpected(DecodeError::invalid_utf8(start));
  }
  return std::string(reinterpret_cast<const char*>(raw->data()), raw->size());
}

DecodeResult<std::vector<std::uint8_t>> CborReader::read_bytes() {
  auto raw = read_string(kMajorBytes, "expected bytes (definite length)");
  if (!raw) {
    return tl::unexpected(std::move(raw.error()));
  }
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

// Unlike the typed readers, skip does not rewind on failure: pos_ is left where the problem was
// found. It starts with one pending item, the item being skipped.
DecodeResult<void> CborReader::skip() {
  // The innermost open container: items still to skip in it, or (indefinite) up to
  // its break. Enclosing containers wait on a compact stack, so nesting depth costs
  // at most a few bytes per level and never recursion.
  std::uint64_t pending = 1;
  bool indefinite = false;
  SkipStack outer;

  // Opens a container whose header is done; `count` is its number of items (already
  // known to fit in what is left), nothing for an indefinite one.
  const auto enter = [&](std::optional<std::uint64_t> count) {
    if (count && *count == 0) {
      return true;
    }
    // Folding keeps the stack small: skipping [1,[2,3]] goes pending 1 to 0, the inner 0x82 adds
    // 2, then both numbers bring it to 0 and the loop returns with nothing ever pushed.
    if (count && !indefinite) {
      // A definite list inside a definite one: just more items. Each of them takes at
      // least a byte, which also keeps the sum far from overflowing.
      if (pending > remaining() - *count) {
        return false;
      }
      pending += *count;
      return true;
    }
    // A definite parent with nothing left need not be saved, because it would be popped and
    // finished at once.
    if (indefinite) {
      outer.push_indefinite();
    } else if (pending > 0) {
      outer.push_count(pending);
    }
    indefinite = !count.has_value();
    pending = count.value_or(0);
    return true;
  };

  for (;;) {
    // A finished definite container hands control back to the enclosing one; with no enclosing one
    // the original item is complete.
    if (!indefinite && pending == 0) {
      if (outer.empty()) {
        return {};
      }
      const auto saved = outer.pop();
      indefinite = !saved.has_value();
      pending = saved.value_or(0);
      continue;
    }
    if (pos_ >= bytes_.size()) {
      return tl::unexpected(DecodeError::end_of_input(pos_));
    }
    // A break is valid only as the end of an indefinite container; at top level or inside a
    // definite one it is a mismatch.
    if (bytes_[pos_] == kBreak) {
      if (!indefinite) {
        return tl::unexpected(DecodeError::type_mismatch(CborType::Break, pos_, {}));
      }
      ++pos_;
      if (outer.empty()) {
        return {};
      }
      const auto saved = outer.pop();
      indefinite = !saved.has_value();
      pending = saved.value_or(0);
      continue;
    }
    // Tags only prefix the item they belong to.
    Head head = read_head();
    // A tag does not count as an item, so pending is only decremented once the tagged item's own
    // head is read; a tag directly before a break has no item.
    while (head.fault == HeadFault::None && head.major == kMajorTag) {
      if (pos_ < bytes_.size() && bytes_[pos_] == kBreak) {
        return tl::unexpected(DecodeError::type_mismatch(CborType::Break, pos_, {}));
      }
      head = read_head();
    }
    if (head.fault != HeadFault::None) {
      return tl::unexpected(head_error(head));
    }
    // Inside an indefinite container items are not counted; only the break ends it.
    if (!indefinite) {
      --pending;
    }
    switch (head.major) {
      case kMajorUnsigned:
      case kMajorNegative:
        break;
      case kMajorBytes:
      case kMajorText:
        // For a head such as 0x5F, every chunk must be a definite byte string, 0x40 to 0x5B; a
        // text chunk or a nested 0x5F is refused.
        if (head.indefinite()) {
          // Chunks of the same string type, definite each, up to a break.
          for (;;) {
            if (take_break()) {
              break;
            }
            const Head chunk = read_head();
            if (chunk.fault != HeadFault::None) {
              return tl::unexpected(head_error(chunk));
            }
            if (chunk.major != head.major || chunk.indefinite()) {
              return tl::unexpected(DecodeError::type_mismatch(
                  cbor_type_of(chunk.major, chunk.info), chunk.start,
                  "expected a definite string chunk"));
            }
            if (chunk.argument > remaining()) {
              return tl::unexpected(DecodeError::end_of_input(chunk.start));
            }
            pos_ += static_cast<std::size_t>(chunk.argument);
          }
        } else {
          if (head.argument > remaining()) {
            return tl::unexpected(DecodeError::end_of_input(head.start));
          }
          pos_ += static_cast<std::size_t>(head.argument);
        }
        break;
      case kMajorArray:
        if (head.indefinite()) {
          enter(std::nullopt);
        } else if (head.argument > remaining() || !enter(head.argument)) {
          return tl::unexpected(DecodeError::end_of_input(head.start));
        }
        break;
      case kMajorMap:
        if (head.indefinite()) {
          enter(std::nullopt);
        } else if (head.argument > remaining() / 2 || !enter(head.argument * 2)) {
          return tl::unexpected(DecodeError::end_of_input(head.start));
        }
        break;
      default:
        // Simple values and floats carry nothing beyond their argument; reserved forms
        // were refused with the head.
        break;
    }
  }
}

}  // namespace ovrin::proto
