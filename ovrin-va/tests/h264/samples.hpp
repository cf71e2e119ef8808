#pragma once
// Sample H.264 streams for the bitstream tests, and ffmpeg's trace_headers reading of
// them. The samples are made once per build tree (x264 through ffmpeg by
// make_samples.sh, OpenH264 through the CPU tier's encoder) and shared by every test
// process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::va::testing {

// The directory holding every sample (a, b, c, d, e, f, interlaced, yuv444, yuv420p10 and
// openh264_1366x768, openh264_1920x1080, each NAME.h264).
const std::filesystem::path& sample_dir();
std::filesystem::path sample(const std::string& name);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The samples every field test reads: all but the refused ones.
inline const std::vector<std::string> readable_samples{"a", "b", "c", "d", "openh264_1366x768",
                                                       "openh264_1920x1080"};

struct TraceElement {
  std::size_t pos = 0;   // bit position counted from the NAL header byte
  std::size_t bits = 0;  // coded length
  std::string name;
  std::int64_t value = 0;
};

struct TraceUnit {
  std::string title;  // "Sequence Parameter Set", "Picture Parameter Set", "Slice Header", ...
  std::vector<TraceElement> elements;
};

// Every NAL unit of the stream's packets as trace_headers prints it, in stream order
// (the extradata block is left out).
std::vector<TraceUnit> trace_headers(const std::filesystem::path& stream);

// A stream cut into access units: a new one starts at a parameter set, SEI or delimiter
// that follows a slice, and at a slice whose first_mb_in_slice is 0.
std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& stream);

// ffmpeg's software decode of the whole stream as NV12 pictures, one after the other.
std::vector<std::uint8_t> decode_nv12_with_ffmpeg(const std::filesystem::path& stream);

// The per-frame MD5 lines of the decoded pictures (ffmpeg's framemd5), hashes only.
std::vector<std::string> frame_md5s(const std::filesystem::path& stream);

// What ffmpeg reports while decoding the whole stream (empty when it decodes cleanly),
// and its exit status.
struct DecodeReport {
  int status = 0;
  std::string errors;
};
DecodeReport decode_with_ffmpeg(const std::filesystem::path& stream);

}  // namespace ovrin::va::testing
