/*
 * Checks the H.264 parser and writer against real sample streams and against ffmpeg's reading of
 * them. Walk carries the latest SPS and PPS through a stream, so each slice header parses with its
 * parameter sets, and it hands each parsed header to per-test callbacks. The tests compare parsed
 * fields with trace_headers and check that unsupported streams are refused with exact messages.
 * Others rewrite headers with the writer and compare bits or decoded frame hashes, and one feeds
 * every prefix of each header to the parsers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "ovrin-va/encoder_params.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "ovrin-va/h264/writer.hpp"
#include "bits.hpp"
#include "samples.hpp"
#include "trace_fields.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// Slice NAL types: 1 is non-IDR and 5 is IDR.
bool is_slice(const NalUnit& unit) { return unit.nal_unit_type == 1 || unit.nal_unit_type == 5; }
// The units the parsers handle: slices, SPS (7) and PPS (8).
bool is_header(const NalUnit& unit) { return is_slice(unit) || unit.nal_unit_type == 7 || unit.nal_unit_type == 8; }

// Walks a stream's parameter sets and slices, keeping the latest SPS and PPS (the
// samples use one id each).
struct Walk {
  // Replaced by each SPS or PPS seen, so slices always parse with the most recent ones.
  std::optional<Sps> sps;
  std::optional<Pps> pps;

  // Parses one header unit; returns false (after a test failure) when it does not parse.
  template <class OnSps, class OnPps, class OnSlice>
  bool step(const NalUnit& unit, OnSps on_sps, OnPps on_pps, OnSlice on_slice) {
    if (unit.nal_unit_type == 7) {
      auto parsed = parse_sps(unit.data);
      EXPECT_TRUE(parsed) << parsed.error().text();
      if (!parsed) return false;
      sps = *parsed;
      on_sps(*sps);
    } else if (unit.nal_unit_type == 8) {
      // The PPS parse gets the current SPS, or null when none has been seen yet.
      auto parsed = parse_pps(unit.data, sps ? &*sps : nullptr);
      EXPECT_TRUE(parsed) << parsed.error().text();
      if (!parsed) return false;
      pps = *parsed;
      on_pps(*pps);
    } else if (is_slice(unit)) {
      // Dereferences sps and pps directly, so the stream must carry both before its first slice.
      auto parsed = parse_slice_header(unit.data, *sps, *pps);
      EXPECT_TRUE(parsed) << parsed.error().text();
      if (!parsed) return false;
      on_slice(*parsed);
    }
    // Units of any other type are accepted without parsing.
    return true;
  }
};

std::string bit_string(std::span<const std::uint8_t> bytes, std::size_t bits) {
  std::string out;
  // Most significant bit first, the order in which H.264 codes bits; bits must not exceed eight
  // times the byte count.
  for (std::size_t i = 0; i < bits; ++i) out.push_back(((bytes[i / 8] >> (7 - i % 8)) & 1) != 0 ? '1' : '0');
  return out;
}

// Drops the one-byte NAL header and removes emulation-prevention bytes.
Bytes rbsp_of(const NalUnit& unit) { return unescape_rbsp(unit.data.subspan(1)); }

// The first `bits` bits of a slice RBSP with its slice_type recoded modulo 5: encoders
// code 5..9 ("every slice of the picture has this type"), the writer the type itself.
std::string with_plain_slice_type(const Bytes& rbsp, std::size_t bits) {
  BitReader reader(rbsp);
  // Skips first_mb_in_slice, because slice_type is the next ue(v).
  static_cast<void>(reader.read_ue());
  const std::size_t type_start = reader.pos();
  const std::uint32_t coded = *reader.read_ue();
  const std::size_t type_end = reader.pos();
  BitWriter plain;
  write_ue(plain, coded % 5);
  const std::string all = bit_string(rbsp, rbsp.size() * 8);
  const std::string recoded = all.substr(0, type_start) + testing::bits_of(plain) + all.substr(type_end);
  // The length shifts by the change in code length. slice_type 7 codes as 0001000 (7 bits) and 2
  // as 011 (3 bits), so a 40-bit header compares as 36 bits.
  return recoded.substr(0, bits - (type_end - type_start) + plain.bit_length());
}

TEST(H264Samples, EveryHeaderMatchesTraceHeaders) {
  for (const std::string& name : readable_samples) {
    SCOPED_TRACE(name);
    const Bytes stream = read_file(sample(name));
    std::vector<TraceUnit> traced;
    // Keeps only the unit kinds the parser handles, in trace order, so the i-th header unit of the
    // stream pairs with the i-th traced one.
    for (TraceUnit& unit : trace_headers(sample(name))) {
      if (unit.title == "Sequence Parameter Set" || unit.title == "Picture Parameter Set" ||
          unit.title == "Slice Header") {
        traced.push_back(std::move(unit));
      }
    }
    std::size_t next = 0;
    std::map<int, int> kinds;
    Walk walk;
    for (const NalUnit& unit : split_annexb(stream)) {
      if (!is_header(unit)) continue;
      // Fails if the stream has more header units than the trace; the check after the loop catches
      // the reverse.
      ASSERT_LT(next, traced.size()) << "more header units than the trace shows";
      const TraceUnit& trace = traced[next++];
      SCOPED_TRACE(fmt::format("unit {} ({})", next - 1, trace.title));
      ++kinds[unit.nal_unit_type];
      ASSERT_TRUE(walk.step(
          unit, [&](const Sps& sps) { EXPECT_EQ(fields_of(sps), fields_of(trace)); },
          [&](const Pps& pps) { EXPECT_EQ(fields_of(pps, *walk.sps), fields_of(trace)); },
          [&](const SliceHeader& h) {
            EXPECT_EQ(fields_of(h, *walk.sps, *walk.pps), fields_of(trace));
            // header_bits must equal the bit count the trace gives for the slice header.
            EXPECT_EQ(h.header_bits, traced_header_bits(trace));
          }));
    }
    EXPECT_EQ(next, traced.size());
    // Each sample must hold an SPS, an IDR slice and a non-IDR slice, so all three comparisons
    // actually run.
    EXPECT_GT(kinds[7], 0);
    EXPECT_GT(kinds[5], 0);
    EXPECT_GT(kinds[1], 0);
  }
}

TEST(H264Samples, RefusedStreams) {
  const std::pair<const char*, const char*> cases[] = {
      {"interlaced", "bitstream: interlaced streams are not supported"},
      {"yuv444", "bitstream: only 8-bit 4:2:0 is supported"},
      {"yuv420p10", "bitstream: only 8-bit 4:2:0 is supported"},
  };
  for (const auto& [name, error] : cases) {
    const Bytes stream = read_file(sample(name));
    const auto units = split_annexb(stream);
    // Only the first SPS is checked, since the stream is refused there.
    const auto sps = std::find_if(units.begin(), units.end(), [](const NalUnit& u) { return u.nal_unit_type == 7; });
    ASSERT_NE(sps, units.end()) << name;
    auto parsed = parse_sps(sps->data);
    ASSERT_FALSE(parsed) << name;
    // The exact message text is compared, not just the failure.
    EXPECT_EQ(parsed.error().text(), error) << name;
  }
}

TEST(H264Samples, WriterReproducesParsedHeadersBitForBit) {
  for (const std::string name : {"a", "d", "openh264_1366x768", "openh264_1920x1080"}) {
    SCOPED_TRACE(name);
    const Bytes stream = read_file(sample(name));
    Walk walk;
    int slices = 0;
    for (const NalUnit& unit : split_annexb(stream)) {
      if (!is_header(unit)) continue;
      const Bytes rbsp = rbsp_of(unit);
      ASSERT_TRUE(walk.step(
          unit,
          [&](const Sps& sps) {
            // Up to the VUI flag: the writer emits no VUI.
            Sps without_vui = sps;
            without_vui.vui_parameters_present_flag = false;
            const Bytes written = write_sps(without_vui);
            // stop is the index of the RBSP stop bit, the lowest set bit of the last byte; 10
            // bytes ending in 0x80 give 80 - 1 - 7 = 72. The bit before it is the VUI flag the
            // writer clears, so comparing stop - 1 bits leaves out both.
            const std::size_t stop = written.size() * 8 - 1 - static_cast<std::size_t>(std::countr_zero(written.back()));
            EXPECT_EQ(bit_string(written, stop - 1), bit_string(rbsp, stop - 1));
          },
          [&](const Pps& pps) { EXPECT_EQ(write_pps(pps), rbsp); },
          [&](const SliceHeader& h) {
            const BitWriter written = write_slice_header(h, *walk.sps, *walk.pps);
            // The stream's header bits with slice_type taken modulo 5, matching how the writer
            // codes the type.
            const std::string expected = with_plain_slice_type(rbsp, h.header_bits);
            EXPECT_EQ(bits_of(written), expected);
            ++slices;
          }));
    }
    // Requires at least five slices per sample, so the slice comparison runs over several
    // pictures.
    EXPECT_GT(slices, 4);
  }
}

// A header the writer made, holding an emulation-prevention byte, read by ffmpeg.
TEST(H264Samples, WrittenSliceHeaderWithEmulationPreventionMatchesTraceHeaders) {
  // The encoder's parameter sets, for a small picture.
  const Sps sps = encoder_sps(320, 192);
  const Pps pps = encoder_pps();
  // An IDR slice (ffmpeg shows nothing before one): search idr_pic_id and POC values
  // until the escaped header needs a 03.
  PictureSetup idr;
  idr.idr = true;
  SliceHeader h = slice_header(idr);
  Bytes nal;
  // Tries up to 65536 values, each changing the coded header, until one needs an
  // emulation-prevention byte; if none does, the assertion below fails.
  for (std::uint32_t value = 0; value < 65536; ++value) {
    h.idr_pic_id = value;
    // pic_order_cnt_lsb changes at an eighth of the rate, so a second field varies along with
    // idr_pic_id.
    h.pic_order_cnt_lsb = value >> 3;
    BitWriter w = write_slice_header(h, sps, pps);
    while (w.bit != 0) write_bit(w, true);  // cabac_alignment_one_bit
    w.bytes.insert(w.bytes.end(), {0x80, 0x55});
    nal = nal_unit(3, 5, w.bytes);
    // nal_unit adds one header byte, so any further growth means an emulation-prevention byte was
    // inserted.
    if (nal.size() > w.bytes.size() + 1) break;
  }
  const std::array<std::uint8_t, 3> epb{0, 0, 3};
  // Confirms the growth comes from a 00 00 03 sequence.
  ASSERT_NE(std::search(nal.begin(), nal.end(), epb.begin(), epb.end()), nal.end());

  Bytes stream = parameter_set_nal(7, write_sps(sps), true);
  const Bytes pps_nal = parameter_set_nal(8, write_pps(pps), true);
  stream.insert(stream.end(), pps_nal.begin(), pps_nal.end());
  // The slice's four-byte start code is added by hand here.
  stream.insert(stream.end(), {0, 0, 0, 1});
  stream.insert(stream.end(), nal.begin(), nal.end());
  // Written into the shared sample directory, so every run overwrites the same file.
  const auto path = sample_dir() / "written_slice.h264";
  write_file(path, stream);

  const auto traced = trace_headers(path);
  const auto slice = std::find_if(traced.begin(), traced.end(), [](const TraceUnit& u) { return u.title == "Slice Header"; });
  ASSERT_NE(slice, traced.end());
  // Parses the escaped NAL directly, so the parser must remove the 03 itself.
  auto parsed = parse_slice_header(nal, sps, pps);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(fields_of(*parsed, sps, pps), fields_of(*slice));
  EXPECT_EQ(parsed->header_bits, traced_header_bits(*slice));
  // The parser's header length must also match the writer's unescaped bit count, so the inserted
  // byte is never counted.
  EXPECT_EQ(parsed->header_bits, write_slice_header(h, sps, pps).bit_length());
}

// Stream (a) with every header replaced by the writer's own (POC type 0 counting
// pictures, 16-bit frame_num, pic_init_qp 26 with the slice QP kept) decodes to the same
// pictures.
TEST(H264Samples, SplicedWriterHeadersDecodeToTheSamePictures) {
  const Bytes stream = read_file(sample("a"));
  Walk walk;
  Bytes spliced;
  Sps ours;
  Pps our_pps;
  std::uint32_t picture = 0;
  std::uint32_t frame_num = 0;
  // Every unit goes out behind a four-byte start code, whatever start code it had in the source.
  const auto append = [&](const Bytes& unit) {
    spliced.insert(spliced.end(), {0, 0, 0, 1});
    spliced.insert(spliced.end(), unit.begin(), unit.end());
  };
  for (const NalUnit& unit : split_annexb(stream)) {
    if (!is_header(unit)) {
      // Units the parsers do not handle are copied unchanged.
      append(Bytes(unit.data.begin(), unit.data.end()));
      continue;
    }
    const Bytes rbsp = rbsp_of(unit);
    ASSERT_TRUE(walk.step(
        unit,
        [&](const Sps& sps) {
          ours = sps;
          ours.vui_parameters_present_flag = false;
          // Setting both log2 values to 12 (plus 4) gives 16-bit frame_num and POC lsb fields.
          ours.log2_max_frame_num_minus4 = 12;
          ours.pic_order_cnt_type = 0;
          ours.log2_max_pic_order_cnt_lsb_minus4 = 12;
          append(nal_unit(unit.nal_ref_idc, 7, write_sps(ours)));
        },
        [&](const Pps& pps) {
          our_pps = pps;
          // With pic_init_qp at 26, the slices carry the whole QP offset.
          our_pps.pic_init_qp_minus26 = 0;
          append(nal_unit(unit.nal_ref_idc, 8, write_pps(our_pps)));
        },
        [&](const SliceHeader& h) {
          ASSERT_EQ(h.first_mb_in_slice, 0u) << "one slice per picture";
          SliceHeader mine = h;
          // frame_num restarts at 0 on each IDR and grows after each reference picture.
          if (h.nal_unit_type == 5) frame_num = 0;
          mine.frame_num = frame_num;
          // The POC lsb is the count of pictures so far, and 30 pictures fit in the 16-bit field.
          mine.pic_order_cnt_lsb = picture;
          // Keeps the slice QP, 26 + pic_init_qp_minus26 + slice_qp_delta, unchanged. An original
          // -3 and 2 give 25, and the new delta -1 also gives 26 - 1 = 25.
          mine.slice_qp_delta = static_cast<std::int8_t>(h.slice_qp_delta + walk.pps->pic_init_qp_minus26);
          BitWriter w = write_slice_header(mine, ours, our_pps);
          while (w.bit != 0) write_bit(w, true);  // cabac_alignment_one_bit
          // CABAC slice data starts at the byte after the aligned header, so the original data
          // begins at ceil(header_bits / 8); 43 header bits give byte 6.
          const std::size_t data_start = (h.header_bits + 7) / 8;
          // The unescaped data is appended as is; nal_unit escapes the whole payload again, as the
          // previous test shows.
          w.bytes.insert(w.bytes.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(data_start), rbsp.end());
          append(nal_unit(h.nal_ref_idc, h.nal_unit_type, w.bytes));
          ++picture;
          if (h.nal_ref_idc != 0) ++frame_num;
        }));
  }
  const auto path = sample_dir() / "a_spliced.h264";
  write_file(path, spliced);
  const auto original = frame_md5s(sample("a"));
  // Sample a must decode to 30 frames, so the comparison covers real pictures rather than two
  // empty lists.
  ASSERT_EQ(original.size(), 30u);
  EXPECT_EQ(frame_md5s(path), original);
}

// Every real header cut at every byte parses or fails with a Bitstream error; the
// sanitizer builds check that no cut reads outside its bytes.
TEST(H264Samples, TruncatedUnitsFailOnlyAsBitstream) {
  for (const std::string& name : readable_samples) {
    SCOPED_TRACE(name);
    const Bytes stream = read_file(sample(name));
    Walk walk;
    for (const NalUnit& unit : split_annexb(stream)) {
      if (!is_header(unit)) continue;
      // Past a few hundred bytes a cut no longer reaches into the header.
      const std::size_t longest = std::min<std::size_t>(unit.data.size(), 600);
      // n runs from 0, an empty input, up to one byte short of the unit or of 600 bytes. The full
      // unit is parsed by the step below.
      for (std::size_t n = 0; n < longest; ++n) {
        const Bytes cut(unit.data.begin(), unit.data.begin() + static_cast<std::ptrdiff_t>(n));
        const auto check = [&](const auto& result) {
          if (!result) {
            // A cut may still parse, because a header can end before the cut; when it fails, the
            // error must be the Bitstream kind.
            EXPECT_NE(result.error().template as<VaError::Bitstream>(), nullptr) << result.error().text();
          }
        };
        if (unit.nal_unit_type == 7) check(parse_sps(cut));
        if (unit.nal_unit_type == 8) check(parse_pps(cut, walk.sps ? &*walk.sps : nullptr));
        // Slice cuts use the SPS and PPS from earlier units, because walk.step stores a unit's
        // parameter set only after all its cuts have run.
        if (is_slice(unit)) check(parse_slice_header(cut, *walk.sps, *walk.pps));
      }
      // Parsing the whole unit last updates the SPS and PPS for later slice cuts, and stops the
      // sample on a parse failure.
      ASSERT_TRUE(walk.step(unit, [](const Sps&) {}, [](const Pps&) {}, [](const SliceHeader&) {}));
    }
  }
}

}  // namespace
}  // namespace ovrin::va
