/*
 * Turns OpenH264 status values into one-line error texts of the form "<call> failed with …". A
 * CM_RETURN code maps to one meaning through a switch. A DECODING_STATE is a bit set, so every set
 * bit that the table knows is named, in table order. The raw value is printed in both cases, so
 * bits or codes that have no name still show up.
 */
#include "openh264_status.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

namespace ovrin::sw {

std::string describe_openh264_return(const char* call, int code) {
  // Codes outside the cases below keep this default, so they read the same as cmUnknownReason.
  const char* meaning = "unknown reason";
  switch (code) {
    case cmResultSuccess: meaning = "success"; break;
    case cmInitParaError: meaning = "invalid parameters"; break;
    case cmUnknownReason: meaning = "unknown reason"; break;
    case cmMallocMemeError: meaning = "out of memory"; break;
    case cmInitExpected: meaning = "not initialised"; break;
    case cmUnsupportedData: meaning = "unsupported data"; break;
    default: break;
  }
  return fmt::format("{} failed with code {} ({})", call, code, meaning);
}

std::string describe_decoding_state(const char* call, int state) {
  // The table's order fixes the order of the names in the text, not the bit values.
  static constexpr struct {
    int bit;
    const char* name;
  } kBits[] = {
      {dsFramePending, "frame pending"},
      {dsRefLost, "reference lost"},
      {dsBitstreamError, "bitstream error"},
      {dsDepLayerLost, "dependent layer lost"},
      {dsNoParamSets, "no parameter sets"},
      {dsDataErrorConcealed, "data error concealed"},
      {dsRefListNullPtrs, "reference list incomplete"},
      {dsInvalidArgument, "invalid argument"},
      {dsInitialOptExpected, "not initialised"},
      {dsOutOfMemory, "out of memory"},
      {dsDstBufNeedExpan, "output buffer too small"},
  };
  std::string names;
  for (const auto& entry : kBits) {
    // A bit missing from the table is skipped here; it still shows in the hex value printed below.
    if ((state & entry.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  // A state of zero, or one whose set bits are all unlisted, would otherwise print an empty pair
  // of parentheses.
  if (names.empty()) names = "unknown state";
  // {:#x} prints hex with a 0x prefix, so a state of 20 appears as 0x14.
  return fmt::format("{} failed with state {:#x} ({})", call, state, names);
}

}  // namespace ovrin::sw
