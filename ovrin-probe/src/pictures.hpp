#pragma once
// Test pictures and the small operations several checks share. None keeps state; all run
// on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hypr-input/error.hpp>
#include <hypr-wl/target.hpp>

#include "error.hpp"

namespace ovrin::probe {

// The MIME types under which the probe offers text, most specific first.
inline constexpr std::array<std::string_view, 5> TEXT_OFFER_MIMES = {
    "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// BGRA stripes 32 pixels wide (blue, green, red, then a gradient) that move 3 pixels to
// the left with each frame: saturated primaries beside a gradient, a worst case for 4:2:0
// chroma. The same arguments give the same bytes.
[[nodiscard]] std::vector<std::uint8_t> stripe_frame(std::size_t width, std::size_t height, std::int32_t frame);

// What an exact colour path returns for a BGRA picture: the float BT.709 conversion there
// and back, through the Single420 main picture when not `dual`. Alpha 255.
[[nodiscard]] std::vector<std::uint8_t> reference_round_trip(std::span<const std::uint8_t> bgra, std::size_t width,
                                                             std::size_t height, bool dual);

// The first three bytes of every whole group of four.
[[nodiscard]] std::vector<std::uint8_t> bgr_bytes(std::span<const std::uint8_t> picture);

// "  {label:<18} {unit}: p50 …  p95 …  max …" (or "(no samples)") on standard output.
void print_percentiles(std::string_view label, std::string_view unit, std::vector<double> samples);
[[nodiscard]] std::string percentiles_line(std::string_view label, std::string_view unit, std::vector<double> samples);

// The requested output name unchanged, else the first output the compositor lists.
[[nodiscard]] ProbeResult<std::string> pick_output(const hypr::wl::WlTarget& target,
                                                   const std::optional<std::string>& requested);

// Keymap text for layout "us" with these XKB options; nothing without options.
[[nodiscard]] std::optional<hypr::input::Result<std::string>> keymap_from_options(
    const std::optional<std::string>& options);

// The whole file; nothing without a path; a failure with the context "read {path}".
[[nodiscard]] std::optional<ProbeResult<std::vector<std::uint8_t>>> read_optional_file(
    const std::optional<std::filesystem::path>& path);

}  // namespace ovrin::probe
