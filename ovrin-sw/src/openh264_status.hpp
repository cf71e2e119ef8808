#pragma once
// Readable descriptions of OpenH264's status codes, for CpuCodecError details.

#include <string>

namespace ovrin::sw {

// `code` is one of OpenH264's CM_RETURN values.
[[nodiscard]] std::string describe_openh264_return(const char* call, int code);
// `state` is a DECODING_STATE bit set.
[[nodiscard]] std::string describe_decoding_state(const char* call, int state);

}  // namespace ovrin::sw
