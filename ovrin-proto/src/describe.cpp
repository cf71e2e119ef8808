/*
 * Renders server and client messages as readable text, either in a debug style or as JSON.
 * describe_message visits the message's tagged variant and writes the active alternative as a
 * record. describe_record and describe_fields walk the field table Table<T> at compile time.
 * describe_value picks a form for each leaf by its type and recurses into optionals, lists,
 * records and nested tagged types.
 */
#include "ovrin-proto/describe.hpp"

#include <cstdio>
#include <string_view>

#include "wire_tables.hpp"

namespace ovrin::proto {
namespace {

using namespace wire;

std::string_view enum_name(VideoCodec v) {
  switch (v) {
    case VideoCodec::RawBgra: return "RawBgra";
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::Av1: return "Av1";
  }
  // "?" covers a value outside the named enumerators.
  return "?";
}
std::string_view enum_name(ChromaMode v) {
  switch (v) {
    case ChromaMode::Native444: return "Native444";
    case ChromaMode::Dual420: return "Dual420";
    case ChromaMode::Single420: return "Single420";
  }
  return "?";
}
// Any value other than Gpu prints as Cpu; likewise, any ScrollAxis other than Vertical prints as
// Horizontal.
std::string_view enum_name(VideoTier v) { return v == VideoTier::Gpu ? "Gpu" : "Cpu"; }
std::string_view enum_name(ScrollAxis v) { return v == ScrollAxis::Vertical ? "Vertical" : "Horizontal"; }

// The two styles differ only in punctuation and in how a few leaves look.
struct Style {
  bool json;
};

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class T>
void describe_value(std::string& out, const T& value, Style style);

template <class T>
void describe_fields(std::string& out, const T& value, Style style, bool first) {
  constexpr auto& fields = Table<T>::fields;
  // The immediately invoked lambda expands the index sequence, so a comma fold reads each field's
  // name and member pointer in table order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] const auto put = [&](std::string_view name, const auto& member) {
      // first is the by-value parameter, so the separator is skipped only before the first field
      // written.
      if (!first) out += style.json ? "," : ", ";
      first = false;
      if (style.json) {
        append_quoted(out, name);
        out.push_back(':');
      } else {
        out.append(name).append(": ");
      }
      describe_value(out, member, style);
    };
    (put(std::get<I>(fields).name, value.*(std::get<I>(fields).member)), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

// A record: "Name { a: 1 }" or {"a":1}; `type` adds the name as a "type" member in JSON.
template <class T>
void describe_record(std::string& out, const T& value, Style style, bool type) {
  if (style.json) {
    out.push_back('{');
    if (type) {
      out += "\"type\":";
      append_quoted(out, Table<T>::name);
    }
    // When a "type" member was already written, the first field needs a leading comma, hence
    // !type.
    describe_fields(out, value, style, !type);
    out.push_back('}');
    return;
  }
  out.append(Table<T>::name);
  // A record with no fields prints as its bare name, with no empty braces.
  if constexpr (field_count<T>() > 0) {
    out += " { ";
    describe_fields(out, value, style, true);
    out += " }";
  }
}

template <class T>
void describe_value(std::string& out, const T& value, Style style) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    char text[40];
    // %.17g prints enough digits to read the same double back.
    std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
    out += text;
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (style.json) {
      static constexpr char digits[] = "0123456789abcdef";
      out.push_back('"');
      for (const auto b : value) {
        // Each byte becomes two lowercase hex digits, e.g. 0xA3 becomes "a3".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
      }
      out.push_back('"');
    } else {
      out += '<';
      out += std::to_string(value.size());
      out += " bytes>";
    }
  } else if constexpr (is_optional_v<T>) {
    // JSON writes a present optional as its bare value and an empty one as null; debug text wraps
    // them as Some(...) and None.
    if (value) {
      if (style.json) {
        describe_value(out, *value, style);
      } else {
        out += "Some(";
        describe_value(out, *value, style);
        out += ")";
      }
    } else {
      out += style.json ? "null" : "None";
    }
  } else if constexpr (is_list_v<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += style.json ? "," : ", ";
      first = false;
      describe_value(out, element, style);
    }
    out.push_back(']');
  } else if constexpr (std::is_enum_v<T>) {
    if (style.json) {
      append_quoted(out, enum_name(value));
    } else {
      out.append(enum_name(value));
    }
  } else if constexpr (Record<T>) {
    describe_record(out, value, style, false);
  } else if constexpr (Tagged<T>) {
    const typename TaggedTable<T>::Base& base = value;
    // Nested tagged values get the same type-tagged record form as top-level messages.
    std::visit([&](const auto& alternative) { describe_record(out, alternative, style, true); }, base);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated, which makes
    // an unsupported field type a compile error.
    static_assert(sizeof(T) == 0, "no readable form for this type");
  }
}

template <class Msg>
std::string describe_message(const Msg& msg, Style style) {
  std::string out;
  const typename TaggedTable<Msg>::Base& base = msg;
  std::visit([&](const auto& alternative) { describe_record(out, alternative, style, true); }, base);
  return out;
}

}  // namespace

// Debug style gives e.g. Name { a: 1, b: Some(2) }; the JSON form adds the alternative's name as a
// "type" member.
std::string debug_text(const ServerMsg& msg) { return describe_message(msg, Style{false}); }
std::string debug_text(const ClientMsg& msg) { return describe_message(msg, Style{false}); }
std::string json_text(const ServerMsg& msg) { return describe_message(msg, Style{true}); }
std::string json_text(const ClientMsg& msg) { return describe_message(msg, Style{true}); }

}  // namespace ovrin::proto
