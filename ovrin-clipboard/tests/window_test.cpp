// The sender's window of chunks in flight and the texts of the chunk refusals.

#include <gtest/gtest.h>

#include "ovrin-clipboard/window.hpp"

namespace ovrin::clipboard {
namespace {

// Three 100-byte chunks end at 100, 200 and 300. An ack releases every chunk whose end it reaches,
// so 150 frees only the first.
TEST(ClipboardWindow, AcknowledgementsReleaseTheChunksTheyCover) {
  InFlightWindow window;
  // Each call appends the chunk's end offset and raises sent by its size.
  for (int i = 0; i < 3; ++i) record_sent(window, 100);
  ASSERT_EQ(window.sent, 300u);

  // Each case works on its own copy of the same three-chunk window.
  auto partial = window;
  ASSERT_TRUE(record_ack(partial, 150));
  EXPECT_EQ(partial.ends, (std::deque<std::uint64_t>{200, 300}));
  ASSERT_TRUE(record_ack(partial, 100)) << "less than before is no error";
  EXPECT_EQ(partial.in_flight(), 2u);

  auto all = window;
  ASSERT_TRUE(record_ack(all, 300));
  EXPECT_EQ(all.in_flight(), 0u);

  auto beyond = window;
  const auto refused = record_ack(beyond, 301);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ack for 301 bytes that were not sent");
  EXPECT_EQ(beyond.ends, window.ends) << "a refused ack changes nothing";
}

TEST(ClipboardWindow, RefusalTexts) {
  // The texts carry the limits: 262144 bytes per chunk, 33554432 per transfer and 4 chunks in
  // flight.
  const std::pair<ChunkError, const char*> cases[] = {
      {ChunkError::bad_offset(90, 100), "chunk at offset 90, expected 100"},
      {ChunkError::chunk_too_large(262145), "chunk of 262145 bytes exceeds 262144"},
      {ChunkError::transfer_too_large(33554432), "transfer exceeds the 33554432 byte limit"},
      {ChunkError::after_final(), "chunk after the final one"},
      {ChunkError::too_many_in_flight(), "more than 4 chunks in flight"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace ovrin::clipboard
