#pragma once
// One VA display on a DRM render node, shared by everything made on it, and what the
// driver offers for H.264 High.
//
// A display lives until its last holder lets go (from any thread); then libva is
// terminated and the render node closed. Nothing else terminates a display handed out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ovrin-fd/unique_fd.hpp>

#include "ovrin-va/error.hpp"
#include "ovrin-va/va_api.hpp"

namespace ovrin::va {

struct VaDisplay {
  VaDisplay(const VaApi& api_table, VADisplay display_handle, std::string vendor_text,
            std::int32_t major_version, std::int32_t minor_version, fd::UniqueFd node);
  VaDisplay(const VaDisplay&) = delete;
  VaDisplay& operator=(const VaDisplay&) = delete;
  // vaTerminate, then the render node is closed, then the vendor text freed.
  ~VaDisplay();

  const VaApi& api;
  std::string vendor;  // vaQueryVendorString, invalid UTF-8 replaced
  VADisplay handle;
  std::int32_t major;
  std::int32_t minor;
  fd::UniqueFd fd;  // the render node, open for the display's whole life
};

using SharedVaDisplay = std::shared_ptr<const VaDisplay>;

// Opens the render node read-write, gets its DRM display, routes libva's messages into
// the log (target "libva") and initialises it. Io when the node cannot be opened;
// NoDevice when libva has no display for it or vaInitialize fails.
[[nodiscard]] Result<SharedVaDisplay> open_va_display(const std::string& path,
                                                      const VaApi& api = libva_api());

// Turns a failing libva status into the Va error of `call`; 0 is success.
[[nodiscard]] Result<void> va_check(VAStatus status, std::string_view call,
                                    const VaApi& api = libva_api());

// What the driver offers for VAProfileH264High.
struct Caps {
  std::optional<std::int32_t> encode_entrypoint;  // EncSlice (6) or EncSliceLP (8)
  bool decode = false;                            // VLD (1) offered
  std::uint32_t rate_control = 0;                 // VA_RC_* bits of the encode entry point
  std::uint32_t packed_headers = 0;               // VA_ENC_PACKED_HEADER_* bits
  std::uint32_t max_width = 0;                    // 0: not reported (treated as 4096)
  std::uint32_t max_height = 0;
  std::uint32_t decode_max_width = 0;
  std::uint32_t decode_max_height = 0;

  friend bool operator==(const Caps&, const Caps&) = default;
};

// Condenses the driver's answers into Caps: the first encode entry point (EncSlice, then
// EncSliceLP) that can_encode accepts, else the first one present, so that can_encode
// later names what it lacks. No H.264 High profile gives an all-zero Caps.
[[nodiscard]] Result<Caps> query_va_caps(const VaDisplay& display);

// Unsupported with the reason when no entry point can encode with CBR and packed headers.
[[nodiscard]] Result<void> can_encode(const Caps& caps);
[[nodiscard]] Result<void> can_decode(const Caps& caps);

// Names of the set VA_RC_* bits in a fixed order; unknown bits are ignored.
[[nodiscard]] std::vector<std::string_view> rate_control_names(std::uint32_t bits);
// "VLD", "EncSlice", "EncSliceLP" or "other".
[[nodiscard]] std::string_view entrypoint_name(std::int32_t entrypoint);

[[nodiscard]] Result<std::vector<VAProfile>> query_profiles(const VaDisplay& display);
[[nodiscard]] Result<std::vector<VAEntrypoint>> query_entrypoints(const VaDisplay& display,
                                                                  VAProfile profile);
// One value per asked attribute type, in order; VA_ATTRIB_NOT_SUPPORTED is absent.
[[nodiscard]] Result<std::vector<std::optional<std::uint32_t>>> query_config_attributes(
    const VaDisplay& display, VAProfile profile, VAEntrypoint entrypoint,
    const std::vector<VAConfigAttribType>& types);

}  // namespace ovrin::va
