#pragma once
// The video encoder as the session sees it, whatever tier runs it (OpenH264 on the CPU,
// a GPU encoder). A session picks one from an ordered list of candidates: a candidate
// that answers Unsupported hands over to the next one; Failed ends the attempt.
//
// An encoder is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::video {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

// The encoded stream's chroma: one 4:2:0 stream, or a main and an aux stream that
// together carry the full 4:4:4 picture.
enum class Chroma : std::uint8_t { Dual420, Single420 };

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;    // bits per second, for each stream
  std::uint32_t framerate = 0;  // frames per second
  std::uint32_t vbv_ms = 0;     // rate-control buffer; the CPU encoder ignores it

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct EncodedFrame {
  std::vector<std::uint8_t> main;               // one Annex B access unit of the main stream
  std::optional<std::vector<std::uint8_t>> aux;  // the aux stream's access unit, Dual420 only
  bool keyframe = false;                         // the main access unit is an IDR or I picture
};

struct EncoderError {
  enum class Kind : std::uint8_t {
    Unsupported,  // this encoder cannot serve the request; another one may
    Failed,       // the encoder failed
  };
  Kind kind = Kind::Failed;
  std::string detail;  // the encoder's own error text

  [[nodiscard]] const std::string& text() const { return detail; }
};

template <class T>
using EncoderResult = tl::expected<T, EncoderError>;

class VideoEncoder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  VideoEncoder() = default;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;
  virtual ~VideoEncoder() = default;

  // Encodes one BGRA picture of the configured size whose rows start `stride` bytes apart
  // (width x 4 for a tightly packed picture; more for a captured buffer read in place).
  [[nodiscard]] virtual EncoderResult<EncodedFrame> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                                           bool force_keyframe) = 0;
  // A new rate for the next pictures. An encoder that must be rebuilt for a new rate
  // decides itself when that is worth it; a rebuild that fails keeps the old rate.
  virtual void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms, TimePoint now) = 0;
  // A new encoder of the same kind for another size or chroma; this one stays usable. It
  // may be called while another thread encodes with this one: it reads only what the two
  // share for good (their device).
  [[nodiscard]] virtual EncoderResult<std::unique_ptr<VideoEncoder>> reshaped(const EncoderConfig& config,
                                                                              Chroma chroma) const = 0;

  [[nodiscard]] virtual Chroma chroma() const = 0;
};

}  // namespace ovrin::video
