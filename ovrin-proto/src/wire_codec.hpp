#pragma once
// The one generic encoder and decoder behind every message and record. Each wire type
// describes itself once in wire_tables.hpp (its name and its fields in wire order); the
// templates here turn that description into bytes and back, so adding a message is a
// struct plus one table entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <ovrin-proto/cbor.hpp>
#include <ovrin-proto/decode_error.hpp>
#include <ovrin-proto/wire_types.hpp>

namespace ovrin::proto::wire {

// One field: its label part and where it lives in the struct.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// Specialised per struct: `name` and `fields` (a tuple of Field in wire order).
template <class T>
struct Table;
// Specialised per plain enumeration: `name` and `count` (indices run 0 .. count-1).
template <class E>
struct EnumTable;
// Specialised per enumeration with data (a struct deriving from std::variant): `name`
// and `Base`, the std::variant whose alternatives are in wire order.
template <class V>
struct TaggedTable;

template <class T>
concept Record = requires { Table<T>::fields; };
template <class T>
concept Tagged = requires { typename TaggedTable<T>::Base; };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_list_v = false;
template <class T>
inline constexpr bool is_list_v<std::vector<T>> = !std::is_same_v<T, std::uint8_t>;

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Table<T>::fields)>>;
}

// ---------------------------------------------------------------------------- encoding

template <class T>
void encode_value(CborWriter& w, const T& value);

template <class T>
void encode_fields(CborWriter& w, const T& value) {
  constexpr auto& fields = Table<T>::fields;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The list ends with its last present field; absent optionals before it are null.
    std::size_t count = 0;
    [[maybe_unused]] const auto note = [&](std::size_t index, const auto& member) {
      if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
        if (member.has_value()) {
          count = index + 1;
        }
      } else {
        count = index + 1;
      }
    };
    (note(I, value.*(std::get<I>(fields).member)), ...);
    w.write_array_header(count);
    [[maybe_unused]] const auto put = [&](std::size_t index, const auto& member) {
      if (index >= count) {
        return;
      }
      if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
        if (member.has_value()) {
          encode_value(w, *member);
        } else {
          w.write_null();
        }
      } else {
        encode_value(w, member);
      }
    };
    (put(I, value.*(std::get<I>(fields).member)), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

template <class V>
void encode_tagged(CborWriter& w, const V& value) {
  using Base = typename TaggedTable<V>::Base;
  const Base& base = value;
  w.write_array_header(2);
  w.write_unsigned(base.index());
  std::visit([&](const auto& alternative) { encode_fields(w, alternative); }, base);
}

template <class T>
void encode_value(CborWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    w.write_unsigned(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.write_signed(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.write_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.write_f64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.write_bytes(value);
  } else if constexpr (is_list_v<T>) {
    w.write_array_header(value.size());
    for (const auto& element : value) {
      encode_value(w, element);
    }
  } else if constexpr (std::is_enum_v<T>) {
    w.write_unsigned(static_cast<std::uint64_t>(value));
  } else if constexpr (Record<T>) {
    encode_fields(w, value);
  } else if constexpr (Tagged<T>) {
    encode_tagged(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

// ---------------------------------------------------------------------------- decoding

using Status = DecodeResult<void>;

// Whose fields are being read, for missing-value labels: "ServerMsg" + "Ping", or
// "" + "Rect" for a record.
struct Scope {
  std::string_view owner;
  std::string_view name;
};

inline std::string field_label(Scope scope, std::string_view field_name) {
  std::string label;
  if (!scope.owner.empty()) {
    label.append(scope.owner).append("::");
  }
  label.append(scope.name).append("::").append(field_name);
  return label;
}

template <class V, class T>
Status assign(DecodeResult<V>&& result, T& out) {
  if (!result) {
    return tl::unexpected(std::move(result.error()));
  }
  out = std::move(*result);
  return {};
}

template <class T>
Status decode_value(CborReader& r, T& out);

template <class E>
Status decode_enum(CborReader& r, E& out) {
  const std::size_t start = r.position();
  auto index = r.read_i64();
  if (!index) {
    return tl::unexpected(std::move(index.error()));
  }
  if (*index < 0 || *index >= EnumTable<E>::count) {
    return tl::unexpected(DecodeError::unknown_variant(*index, start, EnumTable<E>::name));
  }
  out = static_cast<E>(*index);
  return {};
}

// Reads list elements with `each` until the declared count or the break.
template <class Each>
Status decode_elements(CborReader& r, Each&& each) {
  auto header = r.read_list_header();
  if (!header) {
    return tl::unexpected(std::move(header.error()));
  }
  const std::optional<std::uint64_t> count = *header;
  for (std::uint64_t i = 0;; ++i) {
    if (count ? i == *count : r.take_break()) {
      return {};
    }
    if (auto status = each(); !status) {
      return status;
    }
  }
}

template <class X>
Status decode_list(CborReader& r, std::vector<X>& out) {
  out.clear();
  return decode_elements(r, [&]() -> Status {
    if constexpr (std::is_enum_v<X>) {
      // Enumeration lists are capability lists: a value this build does not know is
      // something the peer can do and we cannot, so it is dropped, not an error.
      auto index = r.read_i64();
      if (!index) {
        return tl::unexpected(std::move(index.error()));
      }
      if (*index >= 0 && *index < EnumTable<X>::count) {
        out.push_back(static_cast<X>(*index));
      }
      return {};
    } else {
      X element{};
      if (auto status = decode_value(r, element); !status) {
        return status;
      }
      out.push_back(std::move(element));
      return {};
    }
  });
}

template <class T>
Status decode_field(CborReader& r, T& out) {
  if constexpr (is_optional_v<T>) {
    using X = typename T::value_type;
    if (r.take_null()) {
      out.reset();
      return {};
    }
    if constexpr (std::is_enum_v<X>) {
      // An optional enumeration from a newer peer reads as absent.
      auto index = r.read_i64();
      if (!index) {
        return tl::unexpected(std::move(index.error()));
      }
      if (*index >= 0 && *index < EnumTable<X>::count) {
        out = static_cast<X>(*index);
      } else {
        out.reset();
      }
      return {};
    } else {
      X value{};
      if (auto status = decode_value(r, value); !status) {
        return status;
      }
      out = std::move(value);
      return {};
    }
  } else {
    return decode_value(r, out);
  }
}

// Reads a field list into `out`. `begin` is where the message or record began, which
// is where a missing-value error points.
template <class T>
Status decode_fields(CborReader& r, T& out, Scope scope, std::size_t begin) {
  constexpr auto& fields = Table<T>::fields;
  auto header = r.read_list_header();
  if (!header) {
    return tl::unexpected(std::move(header.error()));
  }
  const std::optional<std::uint64_t> count = *header;
  std::uint64_t seen = 0;
  bool ended = false;
  const auto more = [&] {
    if (!ended) {
      ended = count ? seen == *count : r.take_break();
    }
    return !ended;
  };

  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] const auto read_one = [&](auto& member) {
      if (!more()) {
        return true;
      }
      status = decode_field(r, member);
      ++seen;
      return status.has_value();
    };
    (read_one(out.*(std::get<I>(fields).member)) && ...);
  }(std::make_index_sequence<field_count<T>()>{});
  if (!status) {
    return status;
  }

  if (ended) {
    // Fields from `seen` on were not written; only optional ones may be left out.
    std::optional<DecodeError> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] const auto check = [&](std::size_t index, const auto& member, std::string_view name) {
        if (missing || index < seen) {
          return;
        }
        if constexpr (!is_optional_v<std::remove_cvref_t<decltype(member)>>) {
          missing = DecodeError::missing_value(index, field_label(scope, name), begin);
        }
      };
      (check(I, out.*(std::get<I>(fields).member), std::get<I>(fields).name), ...);
    }(std::make_index_sequence<field_count<T>()>{});
    if (missing) {
      return tl::unexpected(std::move(*missing));
    }
    return {};
  }

  // Fields a newer peer added after ours.
  while (more()) {
    if (auto skipped = r.skip(); !skipped) {
      return skipped;
    }
    ++seen;
  }
  return {};
}

template <class V, std::size_t I>
Status decode_alternative(CborReader& r, V& out, std::string_view owner, std::size_t begin) {
  using Alternative = std::variant_alternative_t<I, typename TaggedTable<V>::Base>;
  Alternative alternative{};
  if constexpr (field_count<Alternative>() == 0) {
    // Nothing to read: whatever single item stands in place of the field list goes.
    if (auto skipped = r.skip(); !skipped) {
      return skipped;
    }
  } else {
    auto status = decode_fields(r, alternative, Scope{owner, Table<Alternative>::name}, begin);
    if (!status) {
      return status;
    }
  }
  out.template emplace<I>(std::move(alternative));
  return {};
}

// Reads a message, or any enumeration with data: [index, [fields...]].
template <class V>
Status decode_tagged(CborReader& r, V& out) {
  using Base = typename TaggedTable<V>::Base;
  constexpr std::size_t kCount = std::variant_size_v<Base>;
  using Decoder = Status (*)(CborReader&, V&, std::string_view, std::size_t);
  static constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, kCount>{&decode_alternative<V, I>...};
  }(std::make_index_sequence<kCount>{});

  const std::size_t begin = r.position();
  auto header = r.read_array_header();
  if (!header || !header->has_value() || **header != 2) {
    return tl::unexpected(DecodeError::message("expected enum (2-element array)", begin));
  }
  // The transport tells a message kind from the future by this exact position.
  const std::size_t index_at = r.position();
  auto index = r.read_i64();
  if (!index) {
    return tl::unexpected(std::move(index.error()));
  }
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= kCount) {
    return tl::unexpected(
        DecodeError::unknown_variant(*index, index_at, TaggedTable<V>::name));
  }
  return kDecoders[static_cast<std::size_t>(*index)](r, out, TaggedTable<V>::name, begin);
}

template <class T>
Status decode_value(CborReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return assign(r.read_bool(), out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return assign(r.read_u16(), out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(r.read_u32(), out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(r.read_u64(), out);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return assign(r.read_i32(), out);
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(r.read_f32(), out);
  } else if constexpr (std::is_same_v<T, double>) {
    return assign(r.read_f64(), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(r.read_text(), out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return assign(r.read_bytes(), out);
  } else if constexpr (is_list_v<T>) {
    return decode_list(r, out);
  } else if constexpr (std::is_enum_v<T>) {
    return decode_enum(r, out);
  } else if constexpr (Record<T>) {
    const std::size_t begin = r.position();
    return decode_fields(r, out, Scope{{}, Table<T>::name}, begin);
  } else if constexpr (Tagged<T>) {
    return decode_tagged(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this type");
  }
}

}  // namespace ovrin::proto::wire
