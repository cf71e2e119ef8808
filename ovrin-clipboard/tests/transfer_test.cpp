// Whole transfers between a client and a server engine over a socket pair, through the
// real frame writer and reader, on a virtual clock.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "clipboard_support.hpp"
#include "ovrin-clipboard/files.hpp"
#include "ovrin-clipboard/receive.hpp"
#include "ovrin-clipboard/serve.hpp"

namespace ovrin::clipboard {
namespace {

using namespace testing;
using proto::ClipboardItem;
using Strings = std::vector<std::string>;

// Opens `path` write-only, creating or truncating it with owner-only 0600 permissions. The
// descriptor comes back in a shared_ptr whose UniqueFd the caller moves out.
std::shared_ptr<fd::UniqueFd> create(const std::filesystem::path& path) {
  return std::make_shared<fd::UniqueFd>(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// The owner's side of serving: every request of a file index is served from `paths`.
auto serve_files(EngineRef engine, Strings paths) {
  // Each request must name a File item; its index selects the path with at(), and the opened file
  // is served under the request's id. ASSERT_TRUE works here because the handler returns void.
  return [engine, paths = std::move(paths)](const proto::ClipboardRequest& request) {
    const auto index = std::get<ClipboardItem::File>(request.item).index;
    auto source = open_offered_file(paths.at(index));
    ASSERT_TRUE(source) << source.error().text();
    start_serving(engine, request.id, std::move(*source));
  };
}

// Pastes `mime` of the peer's offer into `consumer`, as a paste of a format does. (A
// C string: a std::string prvalue argument inside co_await is not safe with GCC 12.)
asio::awaitable<TransferResult<std::uint64_t>> paste_mime(EngineRef engine, const char* mime, ChunkChannel consumer,
                                                          ProgressCounter counter) {
  // The byte limit here is MAX_MIME_TRANSFER_BYTES, whereas the file test passes the file's exact
  // size in that place.
  ClipboardItem item = ClipboardItem::Mime{mime};
  ReceiveSink sink = std::move(consumer);
  co_return co_await receive_transfer(std::move(engine), 3, std::move(item), MAX_MIME_TRANSFER_BYTES, std::move(sink),
                                      counter);
}

// 600000 bytes go as 262144 + 262144 + 75712, then an empty chunk marked done. The receiver
// acknowledges each non-empty chunk at its end offset. An empty file sends only the final chunk
// and gets no ack.
TEST(ClipboardTransfer, FileArrivesInFullChunksThenAnEmptyFinalOne) {
  struct Case {
    std::size_t size;
    Strings data;
    Strings acks;
  };
  const Case cases[] = {
      {600000,
       {"Data 1 0+262144", "Data 1 262144+262144", "Data 1 524288+75712", "Data 1 600000+0 done"},
       {"Ack 1 262144", "Ack 1 524288", "Ack 1 600000"}},
      {0, {"Data 1 0+0 done"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Every case builds its own runtime, directory and engine pair, so both expect transfer id 1.
    Runtime rt;
    TempDir dir;
    const auto bytes = pattern_bytes(c.size);
    write_file(dir.path() / "src", bytes);
    EnginePair pair(rt);
    pair.server.on_request = serve_files(pair.server.engine, {(dir.path() / "src").string()});
    ProgressCounter counter;
    std::optional<TransferResult<std::uint64_t>> result;
    rt.spawn([&]() -> asio::awaitable<void> {
      ClipboardItem item = ClipboardItem::File{0};
      ReceiveSink sink = FileSink(std::move(*create(dir.path() / "dst")));
      result = co_await receive_transfer(pair.client.engine, 9, std::move(item), c.size, std::move(sink), counter);
      // Stopping the pair ends the connection tasks so rt.run() can return.
      pair.stop();
    });
    rt.run();
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result") << ::testing::PrintToString(pair.server.sent) << ::testing::PrintToString(pair.client.sent);
    EXPECT_EQ(**result, c.size);
    EXPECT_EQ(counter.value(), c.size);
    EXPECT_EQ(read_file(dir.path() / "dst"), bytes);
    EXPECT_EQ(pair.server.sent, c.data);
    Strings expected_client = {"Request 1 file 0"};
    expected_client.insert(expected_client.end(), c.acks.begin(), c.acks.end());
    EXPECT_EQ(pair.client.sent, expected_client);
    // A finished transfer is held in neither engine's table.
    EXPECT_TRUE(pair.client.engine->receiving.empty());
    EXPECT_TRUE(pair.server.engine->serving.empty());
  }
}

TEST(ClipboardTransfer, MimePasteForwardsEveryChunkIncludingTheEmptyFinalOne) {
  Runtime rt;
  EnginePair pair(rt);
  const auto bytes = pattern_bytes(600000);
  // The client serves the text from a channel holding one 600000-byte item; tx goes out of scope
  // when the handler returns.
  pair.client.on_request = [&](const proto::ClipboardRequest& request) {
    EXPECT_EQ(std::get<ClipboardItem::Mime>(request.item).mime_type, "text/plain");
    auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 2);
    EXPECT_EQ(tx.try_send(bytes_of(bytes)),
              async::TrySend::Sent);
    start_serving(pair.client.engine, request.id, ChunkSource(std::move(rx)));
  };
  auto [consumer, chunks] = async::make_bounded_channel<transport::Bytes>(rt.executor(), 2);
  std::vector<std::size_t> sizes;
  std::string got;
  rt.spawn([&, chunks = std::move(chunks)]() mutable -> asio::awaitable<void> {
    // recv() yields an empty optional once the channel ends, which ends this loop.
    while (auto chunk = co_await chunks.recv()) {
      sizes.push_back(chunk->size());
      got.append(chunk->begin(), chunk->end());
    }
  });
  ProgressCounter counter;
  rt.spawn([&, consumer = std::move(consumer)]() mutable -> asio::awaitable<void> {
    auto result = co_await paste_mime(pair.server.engine, "text/plain", std::move(consumer), counter);
    EXPECT_EQ(result.value_or(0), 600000u);
    pair.stop();
  });
  rt.run();
  // The consumer also receives the empty final chunk, after the three data chunks.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 262144, 75712, 0}));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(counter.value(), 600000u);
}

// The receiving end of the consumer channel is dropped before the paste starts, so forwarding
// fails. The result is an io error that reads as a broken pipe, and the server aborts the request
// it sent.
TEST(ClipboardTransfer, AConsumerThatLeftEndsThePasteAsABrokenPipeAndAbortsIt) {
  Runtime rt;
  EnginePair pair(rt);
  pair.client.on_request = [&](const proto::ClipboardRequest& request) {
    auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 1);
    (void)tx.try_send(bytes_of("some text"));
    start_serving(pair.client.engine, request.id, ChunkSource(std::move(rx)));
  };
  auto [consumer, chunks] = async::make_bounded_channel<transport::Bytes>(rt.executor(), 2);
  { auto gone = std::move(chunks); }  // the pasting application closed its end
  std::optional<TransferResult<std::uint64_t>> result;
  rt.spawn([&, consumer = std::move(consumer)]() mutable -> asio::awaitable<void> {
    ProgressCounter counter;
    result = co_await paste_mime(pair.server.engine, "text/plain", std::move(consumer), counter);
    // The one-second wait lets the Abort reach the peer before the pair stops.
    co_await rt.clock->sleep_for(std::chrono::seconds(1));
    pair.stop();
  });
  rt.run();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "io: chunk receiver gone");
  EXPECT_TRUE(result->error().io_error().is_broken_pipe());
  EXPECT_EQ(pair.server.sent, (Strings{"Request 2 text/plain", "Abort 2"}));
}

// With no data for 30 s the receiver gives up. The clock then reads 31 s because of the one-second
// wait before stopping.
TEST(ClipboardTransfer, SilentPeerStallsTheReceiverWhichAbortsAfterThirtySeconds) {
  Runtime rt;
  EnginePair pair(rt);
  pair.server.on_request = [](const proto::ClipboardRequest&) {};  // never served
  std::optional<TransferResult<std::uint64_t>> result;
  const auto start = rt.clock->now();
  auto [consumer, chunks] = async::make_bounded_channel<transport::Bytes>(rt.executor(), 2);
  rt.spawn([&, consumer = std::move(consumer)]() mutable -> asio::awaitable<void> {
    ProgressCounter counter;
    result = co_await paste_mime(pair.client.engine, "text/plain", std::move(consumer), counter);
    co_await rt.clock->sleep_for(std::chrono::seconds(1));  // lets the abort go out
    pair.stop();
  });
  rt.run();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "no progress for 30 s");
  EXPECT_EQ(rt.clock->now() - start, std::chrono::seconds(31));
  EXPECT_EQ(pair.client.sent, (Strings{"Request 1 text/plain", "Abort 1"}));
  EXPECT_TRUE(pair.client.engine->receiving.empty());
}

// The source holds two full chunks and then an error, and capacity 3 fits all of them. The server
// sends the two chunks, then an Abort instead of a final chunk, and logs the source's error
// quoted. The client only learns that the peer aborted.
TEST(ClipboardTransfer, SourceFailingAfterTwoChunksAbortsWithoutAFinalChunk) {
  Runtime rt;
  EnginePair pair(rt);
  pair.server.on_request = [&](const proto::ClipboardRequest& request) {
    auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 3);
    const auto chunk = pattern_bytes(MAX_CHUNK_LEN);
    for (int i = 0; i < 2; ++i) {
      (void)tx.try_send(bytes_of(chunk));
    }
    (void)tx.try_send(tl::unexpected(IoError{std::make_error_code(std::errc::io_error), "selection went away"}));
    start_serving(pair.server.engine, request.id, ChunkSource(std::move(rx)));
  };
  std::optional<TransferResult<std::uint64_t>> result;
  auto [consumer, chunks] = async::make_bounded_channel<transport::Bytes>(rt.executor(), 8);
  const auto log = capture_log([&] {
    rt.spawn([&, consumer = std::move(consumer)]() mutable -> asio::awaitable<void> {
      ProgressCounter counter;
      result = co_await paste_mime(pair.client.engine, "image/png", std::move(consumer), counter);
      pair.stop();
    });
    rt.run();
  });
  EXPECT_EQ(pair.server.sent, (Strings{"Data 1 0+262144", "Data 1 262144+262144", "Abort 1"}));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "the peer aborted the transfer");
  EXPECT_NE(log.find("clipboard serve failed id=1 error=\"io: selection went away\""), std::string::npos) << log;
}

// File-list pastes: the server fetches the client's offered files into its spool.
struct ClipboardFileListPaste : ::testing::Test {
  // OVRIN_CLIPBOARD_DIR is set before prepare_spool_root runs, with the spool inside the test's
  // temporary directory. Every paste of the fixture shares one PasteState.
  void SetUp() override {
    ::setenv("OVRIN_CLIPBOARD_DIR", (dir.path() / "spool").c_str(), 1);
    auto prepared = prepare_spool_root();
    ASSERT_TRUE(prepared) << prepared.error().text();
    spool = std::move(*prepared);
    state = std::make_shared<PasteState>(rt.executor());
  }

  // Starts a paste of `files`; its payload and outcome land in the returned record.
  struct Outcome {
    std::optional<TransferResult<void>> result;
    std::string payload;
  };
  std::shared_ptr<Outcome> paste(std::vector<proto::ClipboardFile> files) {
    auto outcome = std::make_shared<Outcome>();
    auto [consumer, chunks] = async::make_bounded_channel<transport::Bytes>(rt.executor(), 2);
    // Both coroutines take their inputs as parameters, not captures, so nothing they use lives in
    // a temporary lambda. The shared Outcome outlives them.
    rt.spawn([](std::shared_ptr<Outcome> out, async::BoundedReceiver<transport::Bytes> rx) -> asio::awaitable<void> {
      while (auto chunk = co_await rx.recv()) out->payload.append(chunk->begin(), chunk->end());
    }(outcome, std::move(chunks)));
    // The fixture is passed by reference; it outlives every run of rt.
    rt.spawn([](ClipboardFileListPaste& self, std::vector<proto::ClipboardFile> list, ChunkChannel tx,
                std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
      std::string mime = "text/uri-list";
      ProgressCounter counter;
      out->result = co_await receive_file_list(self.pair.server.engine, 4, std::move(list), self.state, self.spool,
                                               std::move(mime), std::move(tx), counter);
    }(*this, std::move(files), std::move(consumer), outcome));
    return outcome;
  }

  std::size_t requests() const {
    // Counts the server's requests among everything it sent.
    return static_cast<std::size_t>(std::count_if(pair.server.sent.begin(), pair.server.sent.end(),
                                                  [](const std::string& s) { return s.starts_with("Request"); }));
  }

  // Lets everything started so far end, then stops the connection's helper tasks.
  void finish() {
    rt.run();
    pair.stop();
    // Running again carries out the work that stop() leaves behind before the fixture is torn
    // down.
    rt.run();
  }

  Runtime rt;
  TempDir dir;
  EnginePair pair{rt};
  std::shared_ptr<SpoolDir> spool;
  std::shared_ptr<PasteState> state;
};

// The directory is made in the spool without a request, and only the file at index 1 is fetched.
// The second paste, started at the same time, waits and reuses the stored paths. The payload names
// just the top-level directory as a percent-encoded file URI ending in CRLF.
TEST_F(ClipboardFileListPaste, DirectoriesAreMadeAndOnlyFilesRequestedOnceForConcurrentPastes) {
  std::filesystem::create_directory(dir.path() / "dir");
  const auto content = pattern_bytes(300000);
  write_file(dir.path() / "dir" / "a", content);
  pair.client.on_request = serve_files(pair.client.engine, {(dir.path() / "dir").string(), (dir.path() / "dir/a").string()});
  const std::vector<proto::ClipboardFile> files = {{"dir", 0, true}, {"dir/a", 300000, false}};
  auto first = paste(files);
  auto second = paste(files);
  rt.run();
  ASSERT_TRUE(first->result && *first->result);
  ASSERT_TRUE(second->result && *second->result);
  const auto expected = "file://" + percent_encode_path((spool->path() / "dir").string()) + "\r\n";
  EXPECT_EQ(first->payload, expected);
  EXPECT_EQ(second->payload, expected);
  EXPECT_EQ(pair.server.sent.front(), "Request 2 file 1");
  EXPECT_EQ(requests(), 1u) << "the second paste waited and took the stored paths";
  EXPECT_EQ(read_file(spool->path() / "dir" / "a"), content);

  // A paste after the first ones finished is answered from the stored paths with no new request.
  auto third = paste(files);
  finish();
  ASSERT_TRUE(third->result && *third->result);
  EXPECT_EQ(third->payload, expected);
  EXPECT_EQ(requests(), 1u);
}

// b.txt arrives but a.txt falls short, so the paste fails with no payload and the state is not
// marked received. Two requests went out; the retry fetches both files again, making four, and
// gets the rewritten 20-byte a.txt.
TEST_F(ClipboardFileListPaste, AFailedFetchLetsTheNextPasteFetchEverythingAgain) {
  write_file(dir.path() / "a.txt", "0123456789");
  write_file(dir.path() / "b.txt", "01234567890123456789");
  const std::vector<proto::ClipboardFile> files = {{"b.txt", 20, false}, {"a.txt", 20, false}};
  // The offer announces 20 bytes for a.txt, but only 10 arrive.
  pair.client.on_request = serve_files(pair.client.engine, {(dir.path() / "b.txt").string(), (dir.path() / "a.txt").string()});
  auto failed = paste(files);
  rt.run();
  ASSERT_TRUE(failed->result && !*failed->result);
  EXPECT_EQ(failed->result->error().text(), "io: a.txt: got 10 of 20 bytes");
  EXPECT_TRUE(failed->payload.empty());
  EXPECT_FALSE(state->received);

  write_file(dir.path() / "a.txt", "abcdefghijabcdefghij");
  auto again = paste(files);
  finish();
  ASSERT_TRUE(again->result && *again->result) << again->result->error().text();
  EXPECT_EQ(requests(), 4u) << "both files fetched again";
  EXPECT_EQ(read_file(spool->path() / "a.txt"), "abcdefghijabcdefghij");
}

TEST_F(ClipboardFileListPaste, AnInvalidListFailsBeforeAnyRequest) {
  // A path that climbs out with '..' is refused before any request goes out.
  auto refused = paste({{"../x", 1, false}});
  finish();
  ASSERT_TRUE(refused->result && !*refused->result);
  EXPECT_EQ(refused->result->error().text(), "io: unsafe or duplicate path ../x");
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace ovrin::clipboard
