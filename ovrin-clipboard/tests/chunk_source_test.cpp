// Cutting a source into chunks.

#include <gtest/gtest.h>

#include "clipboard_support.hpp"
#include "ovrin-clipboard/files.hpp"

namespace ovrin::clipboard {
namespace {

using namespace testing;

// Drains `source` in one task, collecting chunk sizes and, when `bytes` is given, the bytes; an
// error fails the test and ends the drain as the end of the source does.
std::vector<std::size_t> cut(Runtime& rt, ChunkSource& source, std::string* bytes = nullptr) {
  std::vector<std::size_t> sizes;
  rt.spawn([&]() -> asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await next_chunk(source);
      EXPECT_TRUE(chunk) << (chunk ? "" : chunk.error().text());
      if (!chunk || !*chunk) co_return;
      sizes.push_back((*chunk)->size());
      if (bytes) bytes->append((*chunk)->begin(), (*chunk)->end());
    }
  });
  rt.run();
  return sizes;
}

TEST(ClipboardChunkSource, FilesAndStreamsAreCutAtTheChunkSize) {
  Runtime rt;
  TempDir dir;
  const auto content = pattern_bytes(600000);
  write_file(dir.path() / "f", content);
  write_file(dir.path() / "empty", "");
  auto file = open_offered_file((dir.path() / "f").string());
  ASSERT_TRUE(file);
  std::string got;
  // 600000 bytes make two full chunks of 262144 and the remaining 75712.
  EXPECT_EQ(cut(rt, *file, &got), (std::vector<std::size_t>{262144, 262144, 75712}));
  EXPECT_TRUE(got == content);

  auto empty = open_offered_file((dir.path() / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(cut(rt, *empty).empty()) << "an empty file ends at once";

  auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 4);
  (void)tx.try_send(bytes_of(content));
  (void)tx.try_send(transport::Bytes());
  (void)tx.try_send(bytes_of(content.substr(0, 10)));
  // Replacing the sender closes the channel, so the stream ends after its three items.
  tx = async::BoundedSender<StreamItem>(nullptr);
  ChunkSource stream(std::move(rx));
  got.clear();
  // Items are not joined: the 10-byte item becomes its own chunk after the three cut from the
  // first.
  EXPECT_EQ(cut(rt, stream, &got), (std::vector<std::size_t>{262144, 262144, 75712, 10})) << "empty items are skipped";
  EXPECT_TRUE(got == content + content.substr(0, 10));
}

}  // namespace
}  // namespace ovrin::clipboard
