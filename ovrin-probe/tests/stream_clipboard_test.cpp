// serve-test's clipboard side on its own: the messages it answers with, what it prints and
// what it writes, with no connection in between.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <hypr-sim/sim_process.hpp>

#include "message_text.hpp"
#include "stream_clipboard.hpp"

namespace ovrin::probe {
namespace {

namespace fs = std::filesystem;
namespace proto = ovrin::proto;
using proto::ClientMsg;
using ovrin::transport::Bytes;

struct Harness {
  StreamTestInputs inputs;
  std::vector<std::string> lines;
  std::optional<StreamClipboard> clipboard;

  StreamClipboard& start() {
    clipboard.emplace(inputs, [this](const std::string& line) { lines.push_back(line); });
    return *clipboard;
  }
};

Bytes filled(std::size_t n, char c) {
  std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(c));
  return Bytes::copy_from(bytes);
}

proto::ClipboardData chunk_msg(std::uint32_t id, std::uint64_t offset, std::size_t len, bool done) {
  return proto::ClipboardData{id, offset, static_cast<std::uint32_t>(len), done};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StreamClipboard, ServesAFileInChunksWithAtMostFourUnacknowledged) {
  Harness h;
  h.inputs.send_file = std::make_shared<const std::vector<std::uint8_t>>(1048577, 7);
  auto& clip = h.start();
  auto offer = clip.offer();
  ASSERT_TRUE(offer);
  const auto& sent_offer = std::get<proto::ClipboardOffer>(offer->message);
  EXPECT_EQ(sent_offer.mime_types, std::vector<std::string>{"application/octet-stream"});
  EXPECT_FALSE(sent_offer.seen_server);

  auto step = clip.on_request({4, 1, proto::ClipboardItem::Mime{"application/octet-stream"}});
  ASSERT_EQ(step.send.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& data = std::get<proto::ClipboardData>(step.send[i].message);
    EXPECT_EQ(data.id, 4U);
    EXPECT_EQ(data.offset, i * 262144);
    EXPECT_EQ(data.data_len, 262144U);
    EXPECT_FALSE(data.done);
    EXPECT_EQ(step.send[i].payload.size(), 262144U);
  }
  auto rest = clip.on_ack({4, 262144});
  ASSERT_EQ(rest.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardData>(rest.send[0].message), (proto::ClipboardData{4, 1048576, 1, true}));
  EXPECT_TRUE(clip.on_ack({4, 524288}).send.empty());
  EXPECT_EQ(h.lines, std::vector<std::string>{"  serving 1048577 bytes for Mime(\"application/octet-stream\")\n"});
}

TEST(StreamClipboard, ServesTextUnknownTypesAndEntriesItDoesNotHave) {
  Harness h;
  h.inputs.send_text = "hello";
  auto& clip = h.start();
  EXPECT_EQ(std::get<proto::ClipboardOffer>(clip.offer()->message).mime_types,
            (std::vector<std::string>{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"}));
  auto text = clip.on_request({2, 1, proto::ClipboardItem::Mime{"UTF8_STRING"}});
  ASSERT_EQ(text.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardData>(text.send[0].message), (proto::ClipboardData{2, 0, 5, true}));
  EXPECT_EQ(std::string(text.send[0].payload.begin(), text.send[0].payload.end()), "hello");
  // No file was offered: an empty octet stream, an abort for anything else.
  auto empty = clip.on_request({6, 1, proto::ClipboardItem::Mime{"application/octet-stream"}});
  EXPECT_EQ(std::get<proto::ClipboardData>(empty.send.at(0).message), (proto::ClipboardData{6, 0, 0, true}));
  for (const proto::ClipboardItem& item : {proto::ClipboardItem{proto::ClipboardItem::Mime{"image/png"}},
                                           proto::ClipboardItem{proto::ClipboardItem::File{0}}}) {
    auto refused = clip.on_request({8, 1, item});
    ASSERT_EQ(refused.send.size(), 1U) << clipboard_item_text(item);
    EXPECT_EQ(std::get<proto::ClipboardAbort>(refused.send[0].message).id, 8U);
  }
}

TEST(StreamClipboard, ATextInTwoChunksIsAcknowledgedOnceAndPrinted) {
  Harness h;
  auto& clip = h.start();
  auto request = clip.on_offer({9, {"UTF8_STRING", "image/png"}, {}, std::nullopt});
  ASSERT_EQ(request.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardRequest>(request.send[0].message),
            (proto::ClipboardRequest{1, 9, proto::ClipboardItem::Mime{"text/plain;charset=utf-8"}}));
  auto first = clip.on_data(chunk_msg(1, 0, 262144, false), filled(262144, 'a'));
  ASSERT_EQ(first.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardAck>(first.send[0].message), (proto::ClipboardAck{1, 262144}));
  auto last = clip.on_data(chunk_msg(1, 262144, 37856, true), filled(37856, 'b'));
  EXPECT_TRUE(last.send.empty());
  EXPECT_FALSE(last.failure);
  ASSERT_EQ(h.lines.size(), 2U);
  EXPECT_EQ(h.lines[0], "  server offers [\"UTF8_STRING\", \"image/png\"] and 0 file entries\n");
  EXPECT_EQ(h.lines[1], "CLIP-RECV: " + std::string(262144, 'a') + std::string(37856, 'b') + "\n");
}

// Data nobody asked for is neither acknowledged, printed nor written, and does not disturb
// the transfer that was asked for.
TEST(StreamClipboard, ChunksOfTransfersItNeverRequestedAreDropped) {
  Harness h;
  auto& clip = h.start();
  const auto before = clip.on_data(chunk_msg(1, 0, 4, true), filled(4, 'x'));  // before any request
  EXPECT_TRUE(before.send.empty());
  EXPECT_FALSE(before.failure);
  (void)clip.on_offer({9, {"text/plain"}, {}, std::nullopt});
  const std::vector<std::pair<proto::ClipboardData, char>> chunks{
      {chunk_msg(1, 0, 2, false), 'a'},   // asked for
      {chunk_msg(77, 0, 5, true), 'x'},   // another id
      {chunk_msg(3, 0, 5, false), 'x'},   // a file id, with no file list asked for
      {chunk_msg(1, 2, 1, true), 'b'},    // asked for: the end
      {chunk_msg(1, 3, 6, true), 'x'},    // after the end
  };
  std::vector<std::size_t> answered;
  for (const auto& [data, fill] : chunks) {
    auto step = clip.on_data(data, filled(data.data_len, fill));
    EXPECT_FALSE(step.failure);
    answered.push_back(step.send.size());
  }
  EXPECT_EQ(answered, (std::vector<std::size_t>{1, 0, 0, 0, 0}));
  ASSERT_EQ(h.lines.size(), 2U);
  EXPECT_EQ(h.lines[1], "CLIP-RECV: aab\n");
}

TEST(StreamClipboard, ControlCharactersOfAPastedTextArePrintedEscaped) {
  Harness h;
  auto& clip = h.start();
  (void)clip.on_offer({9, {"text/plain"}, {}, std::nullopt});
  const std::string text = "two\r\nPASS fake\x1b[2J\tend";
  const auto bytes = Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  (void)clip.on_data(chunk_msg(1, 0, text.size(), true), bytes);
  ASSERT_EQ(h.lines.size(), 2U);
  EXPECT_EQ(h.lines[1], "CLIP-RECV: two\\r\\nPASS fake\\u{1b}[2J\\tend\n");
}

TEST(StreamClipboard, AnItemPastThe32MiBLimitIsAbortedAndEndsTheRun) {
  Harness h;
  auto& clip = h.start();
  (void)clip.on_offer({3, {"text/plain"}, {}, std::nullopt});
  ClipboardStep step;
  std::uint64_t offset = 0;
  for (int i = 0; i < 128; ++i, offset += 262144) {
    step = clip.on_data(chunk_msg(1, offset, 262144, false), filled(262144, 'x'));
    ASSERT_FALSE(step.failure) << i;
  }
  step = clip.on_data(chunk_msg(1, offset, 1, false), filled(1, 'x'));
  ASSERT_TRUE(step.failure);
  ASSERT_EQ(step.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardAbort>(step.send[0].message).id, 1U);
}

struct ReceiveDirTest : ::testing::Test {
  void SetUp() override {
    auto made = hypr::sim::TempDir::create("probe-recv");
    ASSERT_TRUE(made) << made.error();
    tmp.emplace(std::move(*made));
    fs::create_directory(dir());
    fs::create_directory(outside());
    h.inputs.recv_dir = dir();
  }
  fs::path dir() const { return tmp->path() / "in"; }
  fs::path outside() const { return tmp->path() / "outside"; }

  std::optional<hypr::sim::TempDir> tmp;
  Harness h;
};

TEST_F(ReceiveDirTest, AFileListIsRequestedEntryByEntryAndWrittenAsItArrives) {
  auto& clip = h.start();
  const std::vector<proto::ClipboardFile> files{{"d", 0, true}, {"d/a.txt", 3, false}, {"d/e", 0, true},
                                                {"d/b.bin", 5, false}};
  auto first = clip.on_offer({7, {"text/plain"}, files, std::nullopt});
  ASSERT_EQ(first.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardRequest>(first.send[0].message),
            (proto::ClipboardRequest{5, 7, proto::ClipboardItem::File{1}}));
  EXPECT_TRUE(fs::is_directory(dir() / "d"));
  auto second = clip.on_data(chunk_msg(5, 0, 3, true), filled(3, 'a'));
  ASSERT_EQ(second.send.size(), 1U);
  EXPECT_EQ(std::get<proto::ClipboardRequest>(second.send[0].message),
            (proto::ClipboardRequest{9, 7, proto::ClipboardItem::File{3}}));
  auto part = clip.on_data(chunk_msg(9, 0, 2, false), filled(2, 'b'));
  EXPECT_EQ(std::get<proto::ClipboardAck>(part.send.at(0).message), (proto::ClipboardAck{9, 2}));
  EXPECT_EQ(read_file(dir() / "d/b.bin"), "bb");  // written before the acknowledgement
  auto end = clip.on_data(chunk_msg(9, 2, 3, true), filled(3, 'c'));
  EXPECT_FALSE(end.failure);
  EXPECT_TRUE(end.send.empty());
  EXPECT_EQ(read_file(dir() / "d/a.txt"), "aaa");
  EXPECT_EQ(read_file(dir() / "d/b.bin"), "bbccc");
  EXPECT_TRUE(fs::is_directory(dir() / "d/e"));
  EXPECT_EQ(h.lines.back(), "CLIP-RECV-FILES: 4 entries\n");
}

TEST_F(ReceiveDirTest, RefusedListsEndTheRunBeforeAnyRequest) {
  std::vector<proto::ClipboardFile> many;
  for (int i = 0; i < 10001; ++i) many.push_back({fmt::format("f{}", i), 0, false});
  const std::vector<std::pair<std::vector<proto::ClipboardFile>, std::string>> cases{
      {{{"ok", 1, false}, {"../x", 1, false}}, "unsafe path"},
      {{{"/etc/x", 1, false}}, "unsafe path"},
      {many, ""},
  };
  for (const auto& [files, want] : cases) {
    Harness fresh;
    fresh.inputs.recv_dir = dir();
    auto step = fresh.start().on_offer({1, {}, files, std::nullopt});
    EXPECT_TRUE(step.send.empty());
    ASSERT_TRUE(step.failure);
    if (!want.empty()) {
      EXPECT_EQ(step.failure->full_text(), want);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(ReceiveDirTest, ALinkInTheDirectoryIsNeverFollowed) {
  fs::create_directory_symlink(outside(), dir() / "a");
  fs::create_symlink(outside() / "target", dir() / "f");
  for (const std::string path : {"a/x", "f"}) {
    Harness fresh;
    fresh.inputs.recv_dir = dir();
    auto step = fresh.start().on_offer({1, {}, {{path, 1, false}}, std::nullopt});
    ASSERT_TRUE(step.failure) << path;
    EXPECT_EQ(step.failure->full_text(), "unsafe path") << path;
    EXPECT_TRUE(step.send.empty());
  }
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(ReceiveDirTest, AFileMayNeitherPassNorFallShortOfItsSize) {
  {
    auto& clip = h.start();
    (void)clip.on_offer({1, {}, {{"big", 2, false}}, std::nullopt});
    auto step = clip.on_data(chunk_msg(3, 0, 3, false), filled(3, 'x'));
    ASSERT_TRUE(step.failure);
    EXPECT_EQ(step.failure->full_text(), "big: got 3 of 2 bytes");
  }
  Harness other;
  other.inputs.recv_dir = dir();
  auto& clip = other.start();
  (void)clip.on_offer({1, {}, {{"small", 4, false}}, std::nullopt});
  auto step = clip.on_data(chunk_msg(3, 0, 1, true), filled(1, 'x'));
  ASSERT_TRUE(step.failure);
  EXPECT_EQ(step.failure->full_text(), "small: got 1 of 4 bytes");
}

TEST_F(ReceiveDirTest, AnOctetStreamGoesToItsFileAsItArrives) {
  const fs::path target = tmp->path() / "pasted.bin";
  h.inputs.recv_dir.reset();
  h.inputs.recv_file = target;
  auto& clip = h.start();
  auto request = clip.on_offer({2, {"text/plain", "application/octet-stream"}, {}, std::nullopt});
  EXPECT_EQ(std::get<proto::ClipboardRequest>(request.send.at(0).message).item,
            proto::ClipboardItem{proto::ClipboardItem::Mime{"application/octet-stream"}});
  (void)clip.on_data(chunk_msg(1, 0, 4, false), filled(4, 'o'));
  EXPECT_EQ(read_file(target), "oooo");
  (void)clip.on_data(chunk_msg(1, 4, 0, true), Bytes());
  EXPECT_EQ(h.lines.back(), "CLIP-RECV-FILE: 4 bytes\n");
}

}  // namespace
}  // namespace ovrin::probe
