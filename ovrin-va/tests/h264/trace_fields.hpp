#pragma once
// Our records spelled the way ffmpeg's trace_headers prints them: one list of values per
// syntax element name, in coded order, holding exactly the elements that were coded.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ovrin-va/h264/records.hpp"
#include "samples.hpp"

namespace ovrin::va::testing {

using Fields = std::map<std::string, std::vector<std::int64_t>>;

Fields fields_of(const Sps& sps);
Fields fields_of(const Pps& pps, const Sps& sps);
Fields fields_of(const SliceHeader& header, const Sps& sps, const Pps& pps);

// The trace's elements of one unit, with the names it spells differently mapped to
// ours, and the elements no record keeps (VUI, scaling deltas, trailing bits) left out.
Fields fields_of(const TraceUnit& unit);

// End of the last slice-header element, counted in RBSP bits after the NAL header byte.
std::size_t traced_header_bits(const TraceUnit& unit);

}  // namespace ovrin::va::testing
