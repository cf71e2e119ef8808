/*
 * Checks how a captured wl_shm buffer becomes a tightly packed picture. read_frame copies rows out
 * of the memory file, either by positional reads or through a mapping, and the parameterised suite
 * runs both. It cuts odd sides to even, skips row padding and swaps red and blue for ABGR and
 * XBGR. read_frame_upright and apply_upright_transform also apply the output transform, checked
 * against a reference, while mapped_picture lends the mapping itself when no copy or turn is
 * needed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "hypr-capture/read.hpp"
#include "hypr-capture/shm.hpp"
#include "upright_reference.hpp"

namespace hypr::capture {
namespace {

// A wl_shm-style buffer whose memory file holds `bytes`.
// `mapped`: read through a mapping of the file rather than positional reads.
std::shared_ptr<CaptureBuffer> shm_buffer(std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                                          std::uint32_t fourcc, const std::vector<std::uint8_t>& bytes,
                                          bool mapped = false) {
  // The memory file starts at size 0 and the pwrite grows it to hold the bytes.
  auto memfd = create_memory_file("ovrin-capture", 0);
  EXPECT_TRUE(memfd);
  EXPECT_EQ(::pwrite(memfd->get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  auto buf = std::make_shared<CaptureBuffer>();
  buf->planes = {{0, stride}};
  buf->width = w;
  buf->height = h;
  buf->fourcc = fourcc;
  // The buffer gets its own duplicate descriptor, while the original memfd moves into the storage
  // below.
  buf->fd = std::move(*duplicate_fd(memfd->get()));
  auto mapping = mapped ? map_sealed_memory_file(memfd->get()) : nullptr;
  // An empty file may have nothing to map, so the mapping is required only when there are bytes.
  if (mapped && !bytes.empty()) {
    EXPECT_TRUE(mapping) << "memory files are sealed against shrinking";
  }
  // The storage keeps the memory file and any mapping alive as long as the buffer.
  buf->storage = ShmStorage{std::move(*memfd), std::move(mapping)};
  return buf;
}

// Seeded so a failing case repeats; each byte takes the low eight bits of a draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

class ReadFrame : public ::testing::TestWithParam<bool> {};
// The bool parameter is the mapped argument of shm_buffer: false reads the file, true the mapping.
INSTANTIATE_TEST_SUITE_P(FileOrMapping, ReadFrame, ::testing::Bool());

TEST_P(ReadFrame, OddSidesAreCutToEven) {
  // 1920x1081 and 1921x1080 both become 1920x1080, and 1x7 becomes 0x6 with no pixels.
  for (auto [w, h] : {std::pair{1920u, 1081u}, std::pair{1921u, 1080u}, std::pair{1u, 7u}}) {
    const auto bytes = random_bytes(std::size_t{w} * h * 4, w + h);
    auto buf = shm_buffer(w, h, w * 4, kFourccXrgb8888, bytes, GetParam());
    auto frame = read_frame(*buf);
    ASSERT_TRUE(frame) << frame.error().text();
    // Clearing the low bit rounds each side down to even.
    const std::size_t ew = w & ~1u;
    const std::size_t eh = h & ~1u;
    EXPECT_EQ(frame->width, ew);
    EXPECT_EQ(frame->height, eh);
    ASSERT_EQ(frame->data.size(), ew * eh * 4);
    // A side cut to 0 leaves no pixels (and no buffer) to compare.
    for (std::size_t r = 0; r < eh && ew > 0; ++r) {
      // Source rows keep their full w*4 stride, so the dropped last column is skipped in the
      // comparison.
      ASSERT_EQ(std::memcmp(frame->data.data() + r * ew * 4, bytes.data() + r * w * 4, ew * 4), 0) << "row " << r;
    }
  }
}

TEST_P(ReadFrame, RedAndBlueTradePlacesForBgrFormats) {
  // A 2x2 picture with a stride of 8 where only the first pixel is set, to 10, 20, 30, 40.
  std::vector<std::uint8_t> bytes(4 * 2 * 2, 0);
  const std::uint8_t first[] = {10, 20, 30, 40};
  std::memcpy(bytes.data(), first, 4);
  for (auto [fourcc, want] : {std::pair{kFourccAbgr8888, std::vector<std::uint8_t>{30, 20, 10, 40}},
                              std::pair{kFourccXbgr8888, std::vector<std::uint8_t>{30, 20, 10, 40}},
                              std::pair{kFourccArgb8888, std::vector<std::uint8_t>{10, 20, 30, 40}},
                              std::pair{kFourccXrgb8888, std::vector<std::uint8_t>{10, 20, 30, 40}}}) {
    auto frame = read_frame(*shm_buffer(2, 2, 8, fourcc, bytes, GetParam()));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->data.begin(), frame->data.begin() + 4), want);
  }
}

TEST_P(ReadFrame, RowPaddingIsSkipped) {
  const std::uint32_t w = 6;
  const std::uint32_t h = 4;
  // A stride of 64 leaves 40 padding bytes after each 24-byte row.
  const std::uint32_t stride = w * 4 + 40;
  std::vector<std::uint8_t> bytes(std::size_t{stride} * h, 0xEE);  // padding stays 0xEE
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t i = 0; i < w * 4; ++i) bytes[r * stride + i] = static_cast<std::uint8_t>(r * 31 + i);
  }
  auto frame = read_frame(*shm_buffer(w, h, stride, kFourccAbgr8888, bytes, GetParam()));
  ASSERT_TRUE(frame);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* px = frame->data.data() + (r * w + x) * 4;
      const std::uint8_t* src = bytes.data() + r * stride + x * 4;
      // Each output pixel takes bytes 2, 1, 0, 3 of its ABGR source pixel, and no padding byte
      // appears.
      EXPECT_EQ(px[0], src[2]);
      EXPECT_EQ(px[1], src[1]);
      EXPECT_EQ(px[2], src[0]);
      EXPECT_EQ(px[3], src[3]);
    }
  }
}

// An earlier picture's memory, larger, smaller or of the same size, leaves nothing of
// its own in the new picture; of the same size it is the memory read into.
TEST_P(ReadFrame, AReusedPictureHoldsOnlyTheNewPixels) {
  const std::uint32_t w = 6, h = 4;
  const auto bytes = random_bytes(std::size_t{w} * h * 4, 7);
  auto buf = shm_buffer(w, h, w * 4, kFourccXrgb8888, bytes, GetParam());
  // Earlier sizes of 0, exactly 96, 160 and 10 bytes, each filled with 0xAB.
  for (std::size_t earlier : {std::size_t{0}, std::size_t{w} * h * 4, std::size_t{w} * h * 4 + 64, std::size_t{10}}) {
    std::vector<std::uint8_t> reuse(earlier, 0xAB);
    const auto* memory = reuse.data();
    auto frame = read_frame(*buf, std::move(reuse));
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->data, bytes) << earlier;
    // Only memory of exactly the picture's size is read into where it lies.
    if (earlier == bytes.size()) {
      EXPECT_EQ(frame->data.data(), memory);
    }
  }
}

TEST_P(ReadFrame, ShortMemoryFileIsAnIoError) {
  // A stride of 16 equals 4 pixels times 4 bytes, so rows are read in one go; 24 has padding and
  // is read row by row. The file holds only three rows, so the fourth read comes up short.
  for (std::uint32_t stride : {16u, 24u}) {  // one read, then row by row
    auto buf = shm_buffer(4, 4, stride, kFourccXrgb8888, std::vector<std::uint8_t>(stride * 3, 1), GetParam());
    auto frame = read_frame(*buf);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, ErrorKind::Io);
    EXPECT_EQ(frame.error().text().rfind("io: ", 0), 0u);
  }
}

TEST(ReadFrameEmpty, EmptyPictureWithoutReading) {
  // A 1x1 buffer is cut to 0x0, so the empty file is never read and no io error arises.
  auto buf = shm_buffer(1, 1, 4, kFourccXrgb8888, {});
  auto frame = read_frame(*buf);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 0u);
  EXPECT_TRUE(frame->data.empty());
}

TEST(ReadFrameUpright, EveryTransformMatchesTheReference) {
  const std::uint32_t w = 70;  // wider than a tile, not a multiple of it
  const std::uint32_t h = 132;
  const auto bytes = random_bytes(std::size_t{w} * h * 4, 7);
  auto buf = shm_buffer(w, h, w * 4, kFourccXrgb8888, bytes);
  const BgraFrame source{bytes, w, h};
  // All eight transforms are checked, each also with bit 3 set.
  for (std::uint32_t t = 0; t < 8; ++t) {
    for (std::uint32_t high : {0u, 8u}) {  // only the low three bits count
      // The lease gets a command callback that accepts every command, the buffer and the transform
      // as its last argument.
      FrameLease lease([](thread::Cmd) { return true; }, buf, {}, 0, 1, t | high);
      auto got = read_frame_upright(lease);
      ASSERT_TRUE(got);
      const auto want = testing::reference_upright(source, t);
      EXPECT_EQ(got->width, want.width) << t;
      EXPECT_EQ(got->height, want.height) << t;
      EXPECT_TRUE(got->data == want.data) << "transform " << t;
    }
  }
}

TEST(ReadFrameUpright, NamedExamples) {
  // 4x2, pixel value = index.
  BgraFrame p{std::vector<std::uint8_t>(32), 4, 2};
  // Byte 0 of each pixel holds its index, 0 to 7 in row order.
  for (std::uint8_t i = 0; i < 8; ++i) p.data[i * 4] = i;
  auto t1 = apply_upright_transform(p, 1);
  EXPECT_EQ(t1.width, 2u);
  EXPECT_EQ(t1.height, 4u);
  // Transform 1 turns 4x2 into 2x4, and the new top-left is source index 4, the first pixel of the
  // bottom row.
  EXPECT_EQ(t1.data[0], 4) << "top-left comes from the bottom-left";
  auto t5 = apply_upright_transform(p, 5);
  for (std::size_t y = 0; y < 4; ++y) {
    // Transform 5 transposes: output pixel (x, y) is source pixel (y, x).
    for (std::size_t x = 0; x < 2; ++x) EXPECT_EQ(t5.data[(y * 2 + x) * 4], p.data[(x * 4 + y) * 4]);
  }
}

// A mapped, upright B G R A buffer is encoded where it lies: the view shows the rows
// read_frame_upright would copy, in the mapping itself.
TEST(MappedPicture, AnUprightMappedBufferIsSeenWhereItLies) {
  // 7x5 is cut to 6x4, and the stride of 68 leaves padding after each row.
  const std::uint32_t w = 7, h = 5, stride = w * 4 + 40;  // odd sides are cut to even
  const auto bytes = random_bytes(std::size_t{stride} * h, 3);
  for (const std::uint32_t fourcc : {kFourccXrgb8888, kFourccArgb8888}) {
    auto buf = shm_buffer(w, h, stride, fourcc, bytes, true);
    // A transform of 8 counts as 0, so the picture needs no turning.
    FrameLease lease([](thread::Cmd) { return true; }, buf, {}, 0, 1, 8);  // only the low three bits count
    const auto picture = mapped_picture(lease);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 6u);
    EXPECT_EQ(picture->height, 4u);
    EXPECT_EQ(picture->stride, stride);
    EXPECT_EQ(picture->bytes.data(), std::get<ShmStorage>(buf->storage).mapping->data);
    // 68 times 3 plus 24 is 228 bytes, ending at the last kept pixel rather than at the end of its
    // padded row.
    EXPECT_EQ(picture->bytes.size(), std::size_t{stride} * 3 + 6 * 4);
    const auto read = read_frame_upright(lease);
    ASSERT_TRUE(read);
    // The view keeps the buffer's stride while the read picture is packed at 24 bytes a row, so
    // each row is compared on its own.
    for (std::size_t r = 0; r < picture->height; ++r) {
      EXPECT_EQ(std::memcmp(picture->bytes.data() + r * stride, read->data.data() + r * 6 * 4, 6 * 4), 0) << r;
    }
  }
}

TEST(MappedPicture, BuffersThatMustBeReadOrTurnedGiveNothing) {
  const std::uint32_t w = 4, h = 4;
  struct Case {
    const char* name;
    std::uint32_t fourcc = kFourccXrgb8888;
    std::uint32_t transform = 0;
    bool mapped = true;
    std::size_t bytes = std::size_t{w} * h * 4;
  };
  // Each case needs a copy or cannot be lent: a file read, a red and blue swap, a turn, a flip, or
  // a mapping 63 bytes long where the last row needs 64.
  const Case cases[] = {
      {.name = "read through its file", .mapped = false},
      {.name = "red and blue swapped", .fourcc = kFourccXbgr8888},
      {.name = "turned output", .transform = 1},
      {.name = "flipped output", .transform = 4},
      {.name = "mapping short of the last row", .bytes = std::size_t{w} * h * 4 - 1},
  };
  for (const auto& c : cases) {
    auto buf = shm_buffer(w, h, w * 4, c.fourcc, random_bytes(c.bytes, 5), c.mapped);
    FrameLease lease([](thread::Cmd) { return true; }, buf, {}, 0, 1, c.transform);
    EXPECT_FALSE(mapped_picture(lease)) << c.name;
  }
  auto dmabuf = std::make_shared<CaptureBuffer>();
  dmabuf->width = w;
  dmabuf->height = h;
  dmabuf->planes = {{0, w * 4}};
  // Dmabuf storage has no mapping to lend, so it also gives nothing.
  dmabuf->storage = DmabufStorage{};
  EXPECT_FALSE(mapped_picture(FrameLease([](thread::Cmd) { return true; }, dmabuf, {}, 0, 1, 0))) << "dmabuf";
}

}  // namespace
}  // namespace hypr::capture
