// The bridge between a stand-in clipboard thread and a client engine, connected to the
// server's engine through the real frame writer and reader, on a virtual clock.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <ovrin-clipboard/file_list.hpp>
#include <ovrin-clipboard/serve.hpp>

#include "clipboard_support.hpp"
#include "ovrin-server-desktop/clipboard_bridge.hpp"

namespace ovrin::server {
namespace {

using namespace clipboard::testing;
using transport::Bytes;
using clipboard::TransferResult;
using Strings = std::vector<std::string>;
namespace ev = hypr::input::clipboard::event;

// The clipboard thread: a selection's data per type, and every offer it was given.
struct FakeClipboard final : ClipboardThread {
  // Bytes the fake serves for each MIME type; a type absent here makes read_selection fail with an
  // Input error, which is how tests simulate an owner that dropped an offered type.
  std::map<std::string, std::string> selection;
  // Every type passed to read_selection, in call order, recorded before the lookup so failed reads
  // are counted too.
  Strings reads;
  // Each list handed to offer_selection, in order; an empty vector after a client offer means the
  // bridge did not mirror it locally.
  std::vector<Strings> offers;

  void offer_selection(std::vector<std::string> mime_types) override {
    offers.push_back(std::move(mime_types));
  }
  // Answers with the read end of a fresh pipe: the write end is prefilled without blocking, and
  // whatever does not fit is written by a thread in writers, which owns and closes that fd.
  hypr::input::Result<fd::UniqueFd> read_selection(const std::string& mime) override {
    using hypr::input::ErrorKind;
    reads.push_back(mime);
    const auto found = selection.find(mime);
    if (found == selection.end()) return tl::unexpected(hypr::input::Error{ErrorKind::Input, "selection has no " + mime});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(hypr::input::Error{ErrorKind::Io, "pipe"});
    // What fits the pipe is there at once (the runtime's clock is virtual and jumps over
    // waits for real I/O); the owning application writes the rest from its own thread,
    // and a reader that stops early leaves it with EPIPE.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Bytes of the selection already in the pipe; the writer thread resumes from here so nothing
    // is sent twice.
    std::size_t done = 0;
    while (done < found->second.size()) {
      const ssize_t n = ::write(fds[1], found->second.data() + done, found->second.size() - done);
      // With O_NONBLOCK a full pipe makes write return -1 (EAGAIN), which ends the prefill.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fcntl(fds[1], F_SETFL, 0);
    // Everything fit: closing the write end now lets the reader see end of file right after the
    // data, and no thread is needed.
    if (done == found->second.size()) {
      ::close(fds[1]);
      return fd::UniqueFd(fds[0]);
    }
    // The lambda copies the data, so it does not depend on selection staying unchanged; a write
    // error such as EPIPE (SIGPIPE is ignored in SetUp) stops it early.
    writers.emplace_back([data = found->second, fd = fds[1], done]() mutable {
      while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    return fd::UniqueFd(fds[0]);
  }
  // Joins every writer thread; each one ends once its data is written or a write fails.
  ~FakeClipboard() override {
    for (auto& w : writers) w.join();
  }
  std::vector<std::thread> writers;
};

// A local application's end of a paste.
struct PastePipe {
  // Both ends are owned here; tests move write_end into the bridge as the paste target and keep
  // read_end.
  PastePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fd::UniqueFd(fds[0]);
    write_end = fd::UniqueFd(fds[1]);
  }
  // Returns only at end of file, so it waits until the bridge has closed the write end it was
  // given.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  fd::UniqueFd read_end;
  fd::UniqueFd write_end;
};

// Wires a bridge to the server engine of an EnginePair and plays the client's part with the client
// engine; every helper runs the runtime until idle before returning.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server does: an application closing its pipe is an EPIPE, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("OVRIN_CLIPBOARD_DIR", (dir.path() / "spool").c_str(), 1);
    // The spool directory is placed under the temp dir before any bridge is made.
    make_bridge(clipboard);
    // Offers reaching the client are only recorded; other messages go through the client engine,
    // and a request it leaves unhandled goes to on_request when a test set one.
    pair.client.deliver = [this](proto::ClipboardMsg msg, Bytes payload) {
      if (auto* offer = std::get_if<proto::ClipboardOffer>(&msg)) {
        client_offers.push_back(*offer);
        return;
      }
      auto left = handle_clipboard_message(pair.client.engine, std::move(msg), std::move(payload));
      if (left && std::holds_alternative<proto::ClipboardRequest>(*left) && pair.client.on_request) {
        pair.client.on_request(std::get<proto::ClipboardRequest>(*left));
      }
    };
  }
  // Replaces any earlier bridge and rebinds the server's delivery to the new one, so a test can
  // start over with another clipboard thread.
  void make_bridge(std::shared_ptr<ClipboardThread> thread) {
    bridge.emplace(new_clipboard_bridge(std::move(thread), pair.server.engine,
                                        [this](PasteSubject subject, PasteTransfer transfer) {
                                          run_paste(std::move(subject), std::move(transfer));
                                        }));
    // The lambda dereferences bridge when called, so it always reaches the most recently made
    // bridge.
    pair.server.deliver = [this](proto::ClipboardMsg msg, Bytes payload) {
      handle_client_clipboard_msg(*bridge, std::move(msg), std::move(payload));
    };
  }
  // Each paste handed over records its MIME type in subjects and gets one slot in results; the
  // slot stays empty until the transfer coroutine finishes.
  void run_paste(PasteSubject subject, PasteTransfer transfer) {
    subjects.push_back(subject.mime);
    auto slot = std::make_shared<std::optional<TransferResult<void>>>();
    results.push_back(slot);
    rt.spawn([slot, transfer = std::move(transfer)]() -> asio::awaitable<void> {
      clipboard::ProgressCounter counter;
      *slot = co_await transfer(counter);
    });
  }
  // The client's offer, sent as the client does.
  void client_offers_(proto::ClipboardOffer offer) {
    clipboard::queue_clipboard_msg(*pair.client.engine, std::move(offer));
    rt.run();
  }
  void select(Strings types) {
    serve_local_paste(*bridge, ev::Selection{std::move(types)});
    rt.run();
  }
  void paste(std::string mime, fd::UniqueFd target) {
    serve_local_paste(*bridge, ev::Send{std::move(mime), std::move(target)});
    rt.run();
  }
  // The client asks for `item` of offer `serial`; what arrived, or the failure's text.
  std::string client_requests(std::uint32_t serial, proto::ClipboardItem item) {
    auto out = std::make_shared<std::string>();
    // The channel holds at most 4 chunks.
    auto [sender, chunks] = async::make_bounded_channel<Bytes>(rt.executor(), 4);
    // Collector coroutine: appends each chunk and ends when recv yields nothing.
    rt.spawn([](std::shared_ptr<std::string> text, async::BoundedReceiver<Bytes> rx) -> asio::awaitable<void> {
      while (auto chunk = co_await rx.recv()) text->append(chunk->begin(), chunk->end());
    }(out, std::move(chunks)));
    rt.spawn([](Bridge& self, std::uint32_t s, proto::ClipboardItem i, clipboard::ChunkChannel tx,
                std::shared_ptr<std::string> text) -> asio::awaitable<void> {
      // The channel's sender becomes the receive sink, so the transfer writes straight into the
      // collector.
      clipboard::ReceiveSink sink = std::move(tx);
      clipboard::ProgressCounter counter;
      auto got = co_await clipboard::receive_transfer(self.pair.client.engine, s, std::move(i), std::nullopt,
                                                      std::move(sink), counter);
      if (!got) *text = "failed: " + got.error().text();
    }(*this, serial, std::move(item), std::move(sender), out));
    rt.run();
    return *out;
  }
  // Counts messages the server engine sent whose text starts with prefix; a prefix matches longer
  // ids too, e.g. "Abort 1" also counts "Abort 17".
  std::size_t client_sent(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(pair.server.sent.begin(), pair.server.sent.end(),
                                                  [&](const std::string& s) { return s.starts_with(prefix); }));
  }
  // Stopping the pair and running the runtime lets pending coroutines finish before the fixture's
  // members are destroyed.
  void TearDown() override {
    pair.stop();
    rt.run();
  }

  Runtime rt;
  TempDir dir;
  EnginePair pair{rt};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  // Members are destroyed in reverse order, so the bridge goes before clipboard and rt goes last.
  std::optional<ClipboardBridge> bridge;
  std::vector<proto::ClipboardOffer> client_offers;
  Strings subjects;
  // One slot per paste, in paste order, shared with the coroutine that fills it.
  std::vector<std::shared_ptr<std::optional<TransferResult<void>>>> results;
};

// clipboard_msg_from_client returns alternative 0 with the clipboard message, or alternative 1
// with the untouched client message.
TEST(BridgeMessages, ClipboardKindsConvertOthersComeBackUntouched) {
  const proto::ClipboardAck ack{7, 100};
  auto converted = clipboard_msg_from_client(proto::ClientMsg{ack});
  ASSERT_EQ(converted.index(), 0u);
  EXPECT_EQ(std::get<proto::ClipboardAck>(std::get<0>(converted)), ack);

  auto other = clipboard_msg_from_client(proto::ClientMsg{proto::client_msg::Ping{}});
  ASSERT_EQ(other.index(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::client_msg::Ping>(std::get<1>(other)));
}

// A local selection takes serial 1; the client's offer is mirrored unless it reports having seen
// an older server serial while a non-empty local selection exists.
TEST_F(Bridge, ClientOffersGiveWayToANewerLocalSelectionOnly) {
  struct Case {
    Strings local_types;  // the selection on the remote desktop (serial 1)
    std::optional<std::uint32_t> seen_server;
    bool mirrored;
  };
  const Case cases[] = {
      {{"text/plain"}, 1, true},          // the client saw our selection
      {{"text/plain"}, 0, false},         // ours is newer than what the client saw
      {{}, 0, true},                      // nothing here to protect
      {{"text/plain"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A missing seen_server shows as 99 in the trace.
    SCOPED_TRACE(::testing::Message() << c.local_types.size() << " " << c.seen_server.value_or(99));
    clipboard->offers.clear();
    // A fresh bridge per case, so every case starts from the same state.
    make_bridge(clipboard);
    select(c.local_types);
    client_offers_(proto::ClipboardOffer{5, {"text/plain;charset=utf-8"}, {{"a.txt", 3, false}}, c.seen_server});
    if (c.mirrored) {
      ASSERT_EQ(clipboard->offers.size(), 1u);
      // The offered file adds text/uri-list and x-special/gnome-copied-files after the client's
      // text type.
      EXPECT_EQ(clipboard->offers[0],
                (Strings{"text/plain;charset=utf-8", "text/uri-list", "x-special/gnome-copied-files"}));
      EXPECT_EQ(bridge->state()->remote.serial, 5u);
    } else {
      EXPECT_TRUE(clipboard->offers.empty());
    }
  }
}

// A request for text/plain is answered from UTF8_STRING; the three later requests fail as not
// offered, against replaced serial 0, and for a file when none was offered.
TEST_F(Bridge, ClientRequestsAreServedFromTheSelectionOrAborted) {
  clipboard->selection["UTF8_STRING"] = "héllo";
  select({"UTF8_STRING", "TARGETS"});
  ASSERT_EQ(client_offers.size(), 1u);
  EXPECT_EQ(client_offers[0].serial, 1u);

  EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::Mime{"text/plain"}}), "héllo");
  EXPECT_EQ(clipboard->reads, Strings{"UTF8_STRING"});

  std::string log = capture_log(
      [&] {
        EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::Mime{"image/png"}}),
                  "failed: the peer aborted the transfer");
        EXPECT_EQ(client_requests(0, proto::ClipboardItem{proto::ClipboardItem::Mime{"text/plain"}}),
                  "failed: the peer aborted the transfer");
        EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::File{0}}),
                  "failed: the peer aborted the transfer");
      },
      "ovrin_server::clipboard=debug");
  EXPECT_NE(log.find("clipboard request for an item not offered"), std::string::npos) << log;
  EXPECT_NE(log.find("clipboard request against a replaced offer"), std::string::npos) << log;
}

// The thread refuses to read an offered type (the owner dropped it meanwhile): the
// request is aborted and the warning carries the thread's own words.
TEST_F(Bridge, ARequestTheThreadCannotReadIsAbortedWithItsReason) {
  // text/html is offered but absent from selection, so the thread's read fails with "selection has
  // no text/html".
  clipboard->selection["UTF8_STRING"] = "here";
  select({"UTF8_STRING", "text/html"});
  const auto log = capture_log([&] {
    EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::Mime{"text/html"}}),
              "failed: the peer aborted the transfer");
  });
  EXPECT_NE(log.find("clipboard receive failed"), std::string::npos) << log;
  EXPECT_NE(log.find("error=\"input: selection has no text/html\""), std::string::npos) << log;
}

// A null thread: requests for offered types are still aborted.
TEST_F(Bridge, WithoutAClipboardThreadEveryRequestIsAborted) {
  make_bridge(nullptr);
  select({"text/plain"});
  EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::Mime{"text/plain"}}),
            "failed: the peer aborted the transfer");
}

// Directory d is listed as d and its entry d/b after it, so file index 2 is d/b; text/uri-list is
// removed from the offered types.
TEST_F(Bridge, ALocalFileListIsOfferedAsEntriesAndServedFromDisk) {
  std::filesystem::create_directory(dir.path() / "d");
  write_file(dir.path() / "d" / "b", "bee");
  write_file(dir.path() / "a", "ay");
  clipboard->selection["text/uri-list"] =
      "file://" + clipboard::percent_encode_path((dir.path() / "a").string()) + "\r\nfile://" +
      clipboard::percent_encode_path((dir.path() / "d").string()) + "\r\n";
  select({"text/uri-list", "text/plain"});
  ASSERT_EQ(client_offers.size(), 1u);
  const auto& offer = client_offers[0];
  EXPECT_EQ(std::count(offer.mime_types.begin(), offer.mime_types.end(), "text/uri-list"), 0);
  EXPECT_EQ(offer.mime_types.front(), "text/plain;charset=utf-8");
  ASSERT_EQ(offer.files.size(), 3u);
  EXPECT_EQ(offer.files[0].path, "a");
  EXPECT_EQ(offer.files[1].path, "d");
  EXPECT_EQ(offer.files[2].path, "d/b");
  EXPECT_EQ(client_requests(1, proto::ClipboardItem{proto::ClipboardItem::File{2}}), "bee");

  // Too large a list: offered without files.
  clipboard->selection["text/uri-list"] = std::string(2 << 20, '#');
  const auto log = capture_log([&] { select({"text/uri-list", "text/plain"}); });
  EXPECT_NE(log.find("clipboard uri-list unreadable or too large"), std::string::npos) << log;
  ASSERT_EQ(client_offers.size(), 2u);
  EXPECT_TRUE(client_offers[1].files.empty());
}

// A client that asks for a file again and again and acknowledges nothing: the server
// serves a bounded number at once and aborts the rest without opening them.
TEST_F(Bridge, RequestsPastTheServingBoundAreAbortedUnopened) {
  // A 2 MiB file, so transfers are still open when no acknowledgement comes.
  write_file(dir.path() / "big", pattern_bytes(2 << 20));
  clipboard->selection["text/uri-list"] = "file://" + clipboard::percent_encode_path((dir.path() / "big").string());
  select({"text/uri-list"});
  const std::uint32_t refused = 3;
  // Request ids are odd, 2i+1; with the bound plus 3 requests, the last i is the bound plus 2,
  // giving id 2·(bound+3)−1, as computed below.
  for (std::uint32_t i = 0; i < clipboard::MAX_SERVING_TRANSFERS + refused; ++i) {
    const proto::ClipboardItem file{proto::ClipboardItem::File{0}};
    clipboard::queue_clipboard_msg(*pair.client.engine, proto::ClipboardRequest{2 * i + 1, 1, file});
  }
  const auto log = capture_log([&] { rt.settle(); });
  EXPECT_EQ(pair.server.engine->serving.size(), clipboard::MAX_SERVING_TRANSFERS);
  EXPECT_EQ(client_sent("Abort"), refused);
  const auto last = 2 * (clipboard::MAX_SERVING_TRANSFERS + refused) - 1;
  // The last id is the highest one sent, so the prefix match counts only it; no Data for it shows
  // it was never opened.
  EXPECT_EQ(client_sent(fmt::format("Abort {}", last)), 1u);
  // The trailing space keeps this prefix from matching longer ids.
  EXPECT_EQ(client_sent(fmt::format("Data {} ", last)), 0u);
  EXPECT_NE(log.find("clipboard request refused: too many transfers served at once"), std::string::npos) << log;
}

// Both selections are queued before the runtime runs; only serial 2 is offered, with text/plain
// announced as text/plain;charset=utf-8.
TEST_F(Bridge, OnlyTheLastOfTwoQuickSelectionsIsOffered) {
  write_file(dir.path() / "a", "ay");
  clipboard->selection["text/uri-list"] = "file://" + clipboard::percent_encode_path((dir.path() / "a").string());
  serve_local_paste(*bridge, ev::Selection{{"text/uri-list"}});
  serve_local_paste(*bridge, ev::Selection{{"text/plain"}});
  rt.run();
  ASSERT_EQ(client_offers.size(), 1u);
  EXPECT_EQ(client_offers[0].serial, 2u);
  EXPECT_EQ(client_offers[0].mime_types.front(), "text/plain;charset=utf-8");
}

// 40000 bytes go as a single chunk; tx is dropped when the handler returns, ending the source
// after that chunk.
TEST_F(Bridge, ClientTextPastedLocallyArrivesByteExact) {
  const std::string text = pattern_bytes(40000);
  pair.client.on_request = [this, text](const proto::ClipboardRequest& request) {
    auto [tx, rx] = async::make_bounded_channel<clipboard::StreamItem>(rt.executor(), 1);
    (void)tx.try_send(bytes_of(text));
    clipboard::start_serving(pair.client.engine, request.id, clipboard::ChunkSource(std::move(rx)));
  };
  client_offers_(proto::ClipboardOffer{3, {"text/plain"}, {}, std::nullopt});
  PastePipe app;
  paste("text/plain", std::move(app.write_end));
  EXPECT_EQ(app.read_all(), text);
  ASSERT_EQ(results.size(), 1u);
  // The outer optional is set once the transfer ends, and the inner result carries success or the
  // error.
  ASSERT_TRUE(*results[0]);
  EXPECT_TRUE(**results[0]) << (*results[0])->error().text();
}

// The read end is closed before the paste, so the first write into the target gets EPIPE.
TEST_F(Bridge, AnApplicationClosingItsPipeEndsThePasteWithABrokenPipe) {
  pair.client.on_request = [this](const proto::ClipboardRequest& request) {
    auto [tx, rx] = async::make_bounded_channel<clipboard::StreamItem>(rt.executor(), 1);
    (void)tx.try_send(bytes_of(pattern_bytes(1000)));
    clipboard::start_serving(pair.client.engine, request.id, clipboard::ChunkSource(std::move(rx)));
  };
  client_offers_(proto::ClipboardOffer{3, {"text/plain"}, {}, std::nullopt});
  PastePipe app;
  app.read_end.reset();
  const auto log = capture_log([&] { paste("text/plain", std::move(app.write_end)); },
                               "ovrin_server::clipboard=debug");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(*results[0]);
  ASSERT_FALSE(**results[0]);
  EXPECT_EQ((*results[0])->error().kind(), clipboard::TransferError::Kind::Io);
  EXPECT_TRUE((*results[0])->error().io_error().is_broken_pipe()) << (*results[0])->error().text();
  EXPECT_NE(log.find("paste target closed early"), std::string::npos) << log;
}

// Offer serial 4 carries one 10-byte file; each paste of it writes a list pointing at the spooled
// copy, but only one Request is sent.
TEST_F(Bridge, ClientFilesAreFetchedOnceForEveryPasteOfTheOffer) {
  write_file(dir.path() / "f", "file bytes");
  pair.client.on_request = [this](const proto::ClipboardRequest& request) {
    auto source = clipboard::open_offered_file((dir.path() / "f").string());
    ASSERT_TRUE(source);
    clipboard::start_serving(pair.client.engine, request.id, std::move(*source));
  };
  client_offers_(proto::ClipboardOffer{4, {}, {{"f", 10, false}}, std::nullopt});

  // The first application leaves before the list is written: a broken pipe, the copy kept.
  PastePipe gone;
  // This paste fails with a broken pipe, yet the later pastes still find the spooled copy.
  gone.read_end.reset();
  paste("text/uri-list", std::move(gone.write_end));
  ASSERT_TRUE(results.at(0)->has_value());
  EXPECT_FALSE(**results[0]);

  PastePipe uri;
  paste("text/uri-list", std::move(uri.write_end));
  PastePipe gnome;
  paste("x-special/gnome-copied-files", std::move(gnome.write_end));
  const auto spooled = bridge->state()->remote.spool->path() / "f";
  // text/uri-list lines end with CRLF; the GNOME form is "copy", a newline and the URI without a
  // trailing newline.
  EXPECT_EQ(uri.read_all(), "file://" + clipboard::percent_encode_path(spooled.string()) + "\r\n");
  EXPECT_EQ(gnome.read_all(), "copy\nfile://" + clipboard::percent_encode_path(spooled.string()));
  EXPECT_EQ(read_file(spooled), "file bytes");
  EXPECT_EQ(client_sent("Request"), 1u) << "each file is fetched once";
  EXPECT_EQ(subjects, (Strings{"text/uri-list", "text/uri-list", "x-special/gnome-copied-files"}));
}

// A regular file as target is refused before any transfer starts, so results stays empty.
TEST_F(Bridge, APasteIntoSomethingOtherThanAPipeIsRefused) {
  client_offers_(proto::ClipboardOffer{3, {"text/plain"}, {}, std::nullopt});
  const auto path = dir.path() / "target";
  fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const auto log = capture_log([&] { paste("text/plain", std::move(file)); });
  EXPECT_NE(log.find("paste target is not a pipe"), std::string::npos) << log;
  EXPECT_TRUE(results.empty());
}

// With no files offered, a text/uri-list paste gets an empty answer and no transfer.
TEST_F(Bridge, AFileListPasteWithoutOfferedFilesIsAnsweredEmpty) {
  client_offers_(proto::ClipboardOffer{3, {"text/plain"}, {}, std::nullopt});
  PastePipe app;
  paste("text/uri-list", std::move(app.write_end));
  EXPECT_EQ(app.read_all(), "");
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace ovrin::server
