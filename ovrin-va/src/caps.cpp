/*
 * Probes a display for H.264 High support: it lists the profiles, then the entrypoints of H.264
 * High, then reads attributes for the decode entrypoint and for each encode candidate. The results
 * go into a Caps value that can_encode and can_decode judge, so query_va_caps can try EncSlice
 * before EncSliceLP and keep the first one that passes. The name helpers turn raw rate-control
 * bits and entrypoint values into text for messages.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ovrin-va/display.hpp"

namespace ovrin::va {
namespace {

constexpr VAProfile h264_high = VAProfileH264High;

bool contains(const std::vector<VAEntrypoint>& list, VAEntrypoint entrypoint) {
  return std::find(list.begin(), list.end(), entrypoint) != list.end();
}

}  // namespace

Result<std::vector<VAProfile>> query_profiles(const VaDisplay& display) {
  // A negative maximum becomes 0, giving an empty buffer instead of a huge size_t allocation.
  const int capacity = std::max(display.api.max_num_profiles(display.handle), 0);
  std::vector<VAProfile> list(static_cast<std::size_t>(capacity), VAProfileNone);
  int count = 0;
  auto ok = va_check(display.api.query_config_profiles(display.handle, list.data(), &count),
                     "vaQueryConfigProfiles", display.api);
  if (!ok) return tl::unexpected(ok.error());
  // The driver's count is clamped to [0, capacity]; with capacity 20 and count 7 the list keeps 7
  // entries, and a count above 20 keeps all 20.
  list.resize(std::min(static_cast<std::size_t>(std::max(count, 0)), list.size()));
  return list;
}

Result<std::vector<VAEntrypoint>> query_entrypoints(const VaDisplay& display, VAProfile profile) {
  const int capacity = std::max(display.api.max_num_entrypoints(display.handle), 0);
  std::vector<VAEntrypoint> list(static_cast<std::size_t>(capacity), VAEntrypoint{});
  int count = 0;
  auto ok = va_check(
      display.api.query_config_entrypoints(display.handle, profile, list.data(), &count),
      "vaQueryConfigEntrypoints", display.api);
  if (!ok) return tl::unexpected(ok.error());
  list.resize(std::min(static_cast<std::size_t>(std::max(count, 0)), list.size()));
  return list;
}

// One result per requested type, in request order, so callers read them by index; an attribute the
// driver marks VA_ATTRIB_NOT_SUPPORTED becomes nullopt.
Result<std::vector<std::optional<std::uint32_t>>> query_config_attributes(
    const VaDisplay& display, VAProfile profile, VAEntrypoint entrypoint,
    const std::vector<VAConfigAttribType>& types) {
  std::vector<VAConfigAttrib> attributes;
  attributes.reserve(types.size());
  for (const VAConfigAttribType type : types) attributes.push_back(VAConfigAttrib{type, 0});
  auto ok = va_check(display.api.get_config_attributes(display.handle, profile, entrypoint,
                                                       attributes.data(),
                                                       static_cast<int>(attributes.size())),
                     "vaGetConfigAttributes", display.api);
  if (!ok) return tl::unexpected(ok.error());
  std::vector<std::optional<std::uint32_t>> values;
  values.reserve(attributes.size());
  for (const VAConfigAttrib& attribute : attributes) {
    values.push_back(attribute.value == VA_ATTRIB_NOT_SUPPORTED
                         ? std::nullopt
                         : std::optional<std::uint32_t>(attribute.value));
  }
  return values;
}

Result<Caps> query_va_caps(const VaDisplay& display) {
  auto profiles = query_profiles(display);
  if (!profiles) return tl::unexpected(profiles.error());
  // A display without H.264 High is not an error: the Caps returned has no decode and no encode
  // entrypoint, which can_decode and can_encode then refuse.
  if (std::find(profiles->begin(), profiles->end(), h264_high) == profiles->end()) return Caps{};

  auto entrypoints = query_entrypoints(display, h264_high);
  if (!entrypoints) return tl::unexpected(entrypoints.error());

  Caps decode_side;
  if (contains(*entrypoints, VAEntrypointVLD)) {
    auto sizes = query_config_attributes(display, h264_high, VAEntrypointVLD,
                                         {VAConfigAttribMaxPictureWidth, VAConfigAttribMaxPictureHeight});
    if (!sizes) return tl::unexpected(sizes.error());
    decode_side.decode = true;
    // A missing size becomes 0, which new_va_decoder replaces with its default limit.
    decode_side.decode_max_width = (*sizes)[0].value_or(0);
    decode_side.decode_max_height = (*sizes)[1].value_or(0);
  }

  // If no candidate passes can_encode, the first one found is returned anyway so that can_encode's
  // message names its entrypoint. With neither entrypoint present, the decode-only Caps is
  // returned with encode_entrypoint unset.
  std::optional<Caps> first_refused;
  for (const VAEntrypoint candidate : {VAEntrypointEncSlice, VAEntrypointEncSliceLP}) {
    if (!contains(*entrypoints, candidate)) continue;
    auto values = query_config_attributes(
        display, h264_high, candidate,
        {VAConfigAttribRateControl, VAConfigAttribEncPackedHeaders, VAConfigAttribMaxPictureWidth,
         VAConfigAttribMaxPictureHeight});
    if (!values) return tl::unexpected(values.error());
    // Copied from decode_side, so the decode fields survive whichever encode candidate wins.
    Caps caps = decode_side;
    caps.encode_entrypoint = static_cast<std::int32_t>(candidate);
    caps.rate_control = (*values)[0].value_or(0);
    caps.packed_headers = (*values)[1].value_or(0);
    caps.max_width = (*values)[2].value_or(0);
    caps.max_height = (*values)[3].value_or(0);
    if (can_encode(caps)) return caps;
    if (!first_refused) first_refused = caps;
  }
  return first_refused.value_or(decode_side);
}

// Encoding needs an encode entrypoint, the CBR bit and all three packed-header bits (sequence,
// picture and slice). A driver that offers only sequence and picture headers is refused, naming
// the entrypoint and the raw bits.
Result<void> can_encode(const Caps& caps) {
  if (!caps.encode_entrypoint) return unsupported("no H.264 High encode entrypoint");
  const std::string_view name = entrypoint_name(*caps.encode_entrypoint);
  if ((caps.rate_control & VA_RC_CBR) == 0) {
    return unsupported(fmt::format("H.264 encode entrypoint {} has no CBR (rate control modes {:#x})",
                                   name, caps.rate_control));
  }
  constexpr std::uint32_t all_packed =
      VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE | VA_ENC_PACKED_HEADER_SLICE;
  if ((caps.packed_headers & all_packed) != all_packed) {
    return unsupported(fmt::format(
        "H.264 encode entrypoint {} does not take packed SPS/PPS/slice headers ({:#x})", name,
        caps.packed_headers));
  }
  return {};
}

Result<void> can_decode(const Caps& caps) {
  if (!caps.decode) return unsupported("no H.264 High decode entrypoint");
  return {};
}

// Names each set bit in table order; bits outside the table are dropped, and 0 gives an empty
// list.
std::vector<std::string_view> rate_control_names(std::uint32_t bits) {
  struct Name {
    std::uint32_t bit;
    std::string_view text;
  };
  constexpr std::array<Name, 7> names{{{VA_RC_CQP, "CQP"},
                                       {VA_RC_CBR, "CBR"},
                                       {VA_RC_VBR, "VBR"},
                                       {VA_RC_VCM, "VCM"},
                                       {VA_RC_ICQ, "ICQ"},
                                       {VA_RC_QVBR, "QVBR"},
                                       {VA_RC_AVBR, "AVBR"}}};
  std::vector<std::string_view> out;
  for (const Name& name : names) {
    if ((bits & name.bit) != 0) out.push_back(name.text);
  }
  return out;
}

// Any value other than these three entrypoints reads as "other".
std::string_view entrypoint_name(std::int32_t entrypoint) {
  switch (entrypoint) {
    case VAEntrypointVLD:
      return "VLD";
    case VAEntrypointEncSlice:
      return "EncSlice";
    case VAEntrypointEncSliceLP:
      return "EncSliceLP";
    default:
      return "other";
  }
}

}  // namespace ovrin::va
