/*
 * Builds the shared set of H.264 sample streams on first use, and wraps the ffmpeg runs that the
 * bitstream tests compare against. make_samples runs the sample script into a per-process scratch
 * directory, adds two streams from the CPU encoder fed with a synthetic pattern, and renames the
 * finished set into place. sample_dir caches that directory for the process. trace_headers,
 * frame_md5s and the decode helpers each start ffmpeg through popen and parse what it prints.
 * access_units cuts a byte stream using split_annexb and a peek at first_mb_in_slice.
 */
#include "samples.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <ovrin-sw/cpu_encoder.hpp>

#include "ovrin-va/h264/annexb.hpp"

namespace ovrin::va::testing {
namespace fs = std::filesystem;
namespace {

// Outcome of one shell command: the pclose status and everything the command wrote to stdout.
struct Run {
  int status = 0;
  std::string out;
};

// Reads the pipe to end of file in 64 KiB chunks before calling pclose. stderr is captured only
// when the command itself redirects it with 2>&1, as several ffmpeg calls below do.
Run run_status(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  Run result;
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  // pclose returns the wait status, so a failing command shows as a nonzero value, not necessarily
  // its bare exit code.
  result.status = ::pclose(pipe);
  return result;
}

std::string run(const std::string& command) { return run_status(command).out; }

// A moving picture with sharp edges, so P pictures carry real motion.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, std::uint32_t frame) {
  // Tightly packed BGRA, four bytes per pixel, with rows width * 4 bytes apart; the size is
  // computed in size_t.
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
      // Blue mixes a horizontal drift of 7 pixels per frame with the row index through XOR; the
      // cast keeps the low 8 bits.
      p[0] = static_cast<std::uint8_t>((x + frame * 7) ^ y);
      // Green is a 32-pixel checkerboard of 0 and 200 that slides 4 pixels per frame; for example
      // x=40, y=10, frame 2 gives (48/32 + 10/32) % 2 = 1, so 200.
      p[1] = static_cast<std::uint8_t>((((x + frame * 4) / 32 + y / 32) % 2) * 200);
      p[2] = static_cast<std::uint8_t>(y * 3 + frame * 5);
      // Alpha is always opaque.
      p[3] = 255;
    }
  }
  return bgra;
}

void make_openh264_sample(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  auto encoder = sw::new_cpu_encoder(sw::EncoderConfig{width, height, 4'000'000, 30, 100}, false);
  if (!encoder) throw std::runtime_error(encoder.error().text());
  std::vector<std::uint8_t> stream;
  // Eight frames are coded, and their main outputs are appended back to back into one Annex B
  // file.
  for (std::uint32_t frame = 0; frame < 8; ++frame) {
    // Forced IDRs along the way, so the stream holds several IDR pictures and ids.
    auto coded = sw::encode_cpu_frame(*encoder, pattern(width, height, frame), frame == 3 || frame == 6);
    if (!coded) throw std::runtime_error(coded.error().text());
    stream.insert(stream.end(), coded->main.begin(), coded->main.end());
  }
  write_file(path, stream);
}

fs::path make_samples() {
  const fs::path dir = OVRIN_H264_SAMPLE_DIR;
  // The marker file is written last, so its presence means the whole set is there.
  if (fs::exists(dir / "complete")) return dir;
  // Made aside and renamed into place, so parallel test processes never see half a set.
  const fs::path scratch = fs::path(fmt::format("{}.{}", dir.string(), ::getpid()));
  // Clears leftovers from an earlier run that had the same process id.
  fs::remove_all(scratch);
  const std::string script = fmt::format("'{}' '{}'", OVRIN_H264_SAMPLE_SCRIPT, scratch.string());
  // The script fills the scratch directory with its samples; any nonzero status aborts before the
  // marker exists.
  if (std::system(script.c_str()) != 0) throw std::runtime_error("make_samples.sh failed");
  make_openh264_sample(scratch / "openh264_1366x768.h264", 1366, 768);
  make_openh264_sample(scratch / "openh264_1920x1080.h264", 1920, 1080);
  // Empty marker, written only after every sample succeeded.
  write_file(scratch / "complete", {});
  std::error_code error;
  // Renaming onto an existing non-empty directory fails, which is how a later finisher learns the
  // set already exists. The error_code overload keeps that case from throwing.
  fs::rename(scratch, dir, error);
  if (error) fs::remove_all(scratch);  // another process won the race
  return dir;
}

}  // namespace

const fs::path& sample_dir() {
  // Function-local static: built at most once per process on the first call, and reused by every
  // later call.
  static const fs::path dir = make_samples();
  return dir;
}

// Returns the path only; the file is not checked for existence.
fs::path sample(const std::string& name) { return sample_dir() / (name + ".h264"); }

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  // An empty vector writes an empty file, which the completion marker relies on.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<TraceUnit> trace_headers(const fs::path& stream) {
  // -c copy with the trace_headers filter prints every header field to the log. The log is merged
  // into stdout here because run captures only stdout.
  const std::string out = run(fmt::format(
      "ffmpeg -hide_banner -nostdin -nostats -loglevel info -i '{}' -c copy -bsf:v trace_headers -f null - 2>&1",
      stream.string()));
  // Matches a field line such as "8 profile_idc 01100100 = 100": the bit position, the field name,
  // the coded bits and the decoded value.
  static const std::regex element(R"(^(\d+)\s+(\S+)\s+([01]+) = (-?\d+)$)");
  std::vector<TraceUnit> units;
  // Lines before the first "Packet:" describe the extradata and are skipped.
  bool in_packets = false;
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    if (!line.starts_with("[trace_headers @ ")) continue;
    // Drops everything up to and including the first "] ", leaving the message text.
    line.erase(0, line.find("] ") + 2);
    if (line.starts_with("Packet:")) {
      in_packets = true;
      continue;
    }
    if (!in_packets) continue;
    std::smatch m;
    if (std::regex_match(line, m, element)) {
      if (units.empty()) throw std::runtime_error("trace element before any unit: " + line);
      // The coded length is the count of 0/1 digits printed, so a field shown as 0001000 takes 7
      // bits.
      units.back().elements.push_back(
          TraceElement{std::stoul(m[1]), m[3].length() > 0 ? static_cast<std::size_t>(m[3].length()) : 0,
                       m[2], std::stoll(m[4])});
    } else {
      // Any other line in the packets part opens a new unit and becomes its title.
      units.push_back(TraceUnit{line, {}});
    }
  }
  return units;
}

std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& stream) {
  std::vector<std::vector<std::uint8_t>> units;
  bool after_slice = false;
  std::size_t begin = 0;
  // Ends the current access unit just before this NAL unit's start code and begins the next one
  // there. Nothing is emitted when the range would be empty.
  const auto cut = [&](const NalUnit& unit) {
    // Each unit keeps its own start code: the one just before the NAL header byte.
    const std::size_t start = static_cast<std::size_t>(unit.data.data() - stream.data()) - 3;
    // A zero byte just before the three-byte start code is taken as the first byte of a four-byte
    // one. For "00 00 00 01 67" the header is at offset 4, start is 1 and stream[0] is 0, so at is
    // 0.
    const std::size_t at = start > 0 && stream[start - 1] == 0 ? start - 1 : start;
    if (at > begin) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(at));
    begin = at;
  };
  for (const NalUnit& unit : split_annexb(stream)) {
    const bool slice = unit.nal_unit_type == 1 || unit.nal_unit_type == 5;
    if (slice) {
      // Unescapes at most 8 bytes after the NAL header byte, clamped to the unit's length, since
      // only the first ue(v) is read.
      const auto rbsp = unescape_rbsp(unit.data.subspan(1, std::min<std::size_t>(unit.data.size() - 1, 8)));
      BitReader reader(rbsp);
      // A slice with first_mb_in_slice 0 that directly follows another slice begins a new picture.
      if (after_slice && *reader.read_ue() == 0) cut(unit);
      after_slice = true;
    } else if (after_slice && (unit.nal_unit_type == 6 || unit.nal_unit_type == 7 || unit.nal_unit_type == 8 ||
                               unit.nal_unit_type == 9)) {
      // An SEI, SPS, PPS or access unit delimiter after a slice opens the next access unit.
      // Further non-VCL units stay with it until the next slice.
      cut(unit);
      after_slice = false;
    }
  }
  // The remaining bytes form the last access unit.
  if (begin < stream.size()) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
  return units;
}

std::vector<std::uint8_t> decode_nv12_with_ffmpeg(const fs::path& stream) {
  // Only stdout is captured, so the bytes are the raw NV12 frames; errors go to the test's own
  // stderr.
  const std::string out = run(fmt::format(
      "ffmpeg -hide_banner -nostdin -loglevel error -i '{}' -f rawvideo -pix_fmt nv12 -", stream.string()));
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::vector<std::string> frame_md5s(const fs::path& stream) {
  const std::string out = run(
      fmt::format("ffmpeg -hide_banner -nostdin -loglevel error -i '{}' -f framemd5 - 2>&1", stream.string()));
  std::vector<std::string> hashes;
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    // framemd5 header lines start with '#'; each data line ends in its hash after the last comma.
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

DecodeReport decode_with_ffmpeg(const fs::path& stream) {
  const Run result =
      run_status(fmt::format("ffmpeg -hide_banner -nostdin -loglevel error -i '{}' -f null - 2>&1", stream.string()));
  return DecodeReport{result.status, result.out};
}

}  // namespace ovrin::va::testing
