// The encoder fallback list: an unsupported encoder hands over to the next one, a failed
// one ends the attempt, and the failure keeps the encoder's own error as its cause.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/encode_pipeline.hpp"

namespace ovrin::server {
namespace {

using video::EncoderError;
using Kind = EncoderError::Kind;

// An encoder that does nothing; it exists only as the value an opener returns.
class StubEncoder final : public video::VideoEncoder {
 public:
  video::EncoderResult<video::EncodedFrame> encode(std::span<const std::uint8_t>, bool) override { return {}; }
  void set_rate(std::uint32_t, std::uint32_t, std::uint32_t, TimePoint) override {}
  video::EncoderResult<std::unique_ptr<video::VideoEncoder>> reshaped(const video::EncoderConfig&,
                                                                      video::Chroma) const override {
    return std::make_unique<StubEncoder>();
  }
  video::Chroma chroma() const override { return video::Chroma::Single420; }
};

// The names of the openers called, in call order; each case clears it first.
std::vector<std::string> tried;

template <char Name>
video::EncoderResult<std::unique_ptr<video::VideoEncoder>> opens(const video::EncoderConfig&, video::Chroma) {
  tried.emplace_back(1, Name);
  return std::make_unique<StubEncoder>();
}
// Fails with kind K, and the text names the opener: refuses<'g', Kind::Failed> gives "g broke",
// refuses<'c', Kind::Unsupported> gives "c unsupported".
template <char Name, Kind K>
video::EncoderResult<std::unique_ptr<video::VideoEncoder>> refuses(const video::EncoderConfig&, video::Chroma) {
  tried.emplace_back(1, Name);
  return tl::unexpected(EncoderError{K, std::string(1, Name) + (K == Kind::Unsupported ? " unsupported" : " broke")});
}

// An Unsupported result moves on to the next candidate, while Failed stops the list, so a later
// candidate that would open is never called. When none opens, the last error is the cause.
TEST(EncoderFallback, UnsupportedHandsOverAndFailedEnds) {
  constexpr auto gpu = proto::VideoTier::Gpu;
  constexpr auto cpu = proto::VideoTier::Cpu;
  struct Case {
    const char* name;
    std::vector<EncoderCandidate> candidates;
    std::vector<std::string> tried;
    std::optional<proto::VideoTier> opened;  // none: the attempt fails
    Kind cause = Kind::Failed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the first that opens", {{gpu, &opens<'g'>}, {cpu, &opens<'c'>}}, {"g"}, gpu, Kind::Failed, ""},
      {"unsupported, then the next",
       {{gpu, &refuses<'g', Kind::Unsupported>}, {cpu, &opens<'c'>}},
       {"g", "c"},
       cpu,
       Kind::Failed,
       ""},
      {"failed ends the attempt",
       {{gpu, &refuses<'g', Kind::Failed>}, {cpu, &opens<'c'>}},
       {"g"},
       std::nullopt,
       Kind::Failed,
       "create encoder: g broke"},
      {"none supported",
       {{gpu, &refuses<'g', Kind::Unsupported>}, {cpu, &refuses<'c', Kind::Unsupported>}},
       {"g", "c"},
       std::nullopt,
       Kind::Unsupported,
       "create encoder: c unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tried.clear();
    auto opened = open_video_encoder(c.candidates, video::EncoderConfig{64, 64, 100000, 30, 250},
                                     video::Chroma::Single420);
    EXPECT_EQ(tried, c.tried);
    if (c.opened) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->tier, *c.opened);
      continue;
    }
    // In "none supported", the result carries the last candidate's error, "c unsupported", with
    // the Unsupported kind.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full_text(), c.text);
    ASSERT_NE(opened.error().cause<EncoderError>(), nullptr);
    EXPECT_EQ(opened.error().cause<EncoderError>()->kind, c.cause);
  }
}

}  // namespace
}  // namespace ovrin::server
