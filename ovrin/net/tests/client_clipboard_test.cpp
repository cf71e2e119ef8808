// The client's clipboard state against a server-side engine on the same runtime, with
// the test standing in for the window at the other end of the tab's channels.

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-clipboard/mime.hpp>
#include <ovrin-clipboard/files.hpp>
#include <ovrin-clipboard/receive.hpp>
#include <ovrin-clipboard/serve.hpp>

#include "client_clipboard.hpp"
#include "clipboard_support.hpp"

namespace ovrin::net {
namespace {

using clipboard::testing::bytes_of;
using clipboard::testing::capture_log;
using clipboard::testing::pattern_bytes;
using clipboard::testing::read_file;
using clipboard::testing::Runtime;
using clipboard::testing::TempDir;
using clipboard::testing::write_file;
using Strings = std::vector<std::string>;
using proto::ClipboardItem;
using proto::ClipboardMsg;

// The end of a paste's chunk channel that the window hands to the session.
std::shared_ptr<ClipboardChunkSink> producer_end(const std::shared_ptr<ChunkChannel>& channel) {
  // The session gets the producer end and writes the pasted bytes into it; the window reads them
  // from the consumer end.
  return std::make_shared<ClipboardChunkSink>(channel, ClipboardChunkSink::End::Producer);
}

// A paste's outcome as the window reads it.
const std::optional<std::optional<std::string>> kPasted(std::in_place);
// A failed paste reads as a present outer value holding an error string, while kPasted, present
// with no string, is a success.
std::optional<std::optional<std::string>> failed(std::string error) { return std::optional<std::string>(std::move(error)); }

// Concatenates all chunks so whole transfers can be compared as strings.
std::string text_of(const std::vector<transport::Bytes>& chunks) {
  std::string out;
  for (const auto& c : chunks) out.append(reinterpret_cast<const char*>(c.data()), c.size());
  return out;
}

// Everything received from a chunk channel, as the window's end reads it.
struct Drained {
  std::vector<transport::Bytes> chunks;
  // The text of the last error item popped; a later error overwrites an earlier one.
  std::optional<std::string> error;
  // Set only after the channel reports ended and the drain loop has left.
  bool ended = false;
};

asio::awaitable<void> drain(std::shared_ptr<ChunkChannel> channel, Drained& out) {
  // The consumer notify only posts to a wake channel that the loop waits on, so a push never runs
  // this coroutine directly; try_send never blocks the pusher.
  auto wake = transport::make_thread_wake(co_await asio::this_coro::executor);
  channel->set_consumer_notify([wake] { (void)wake->try_send(std::error_code{}, true); });
  for (;;) {
    // Popping before the ended check drains items pushed just before the end; the loop continues
    // after an error item as after a chunk.
    if (auto item = channel->try_pop()) {
      if (*item) {
        out.chunks.push_back(std::move(**item));
      } else {
        out.error = item->error().text();
      }
      continue;
    }
    if (channel->ended()) break;
    // Sleeps until the notify posts, then pops again on the next pass.
    co_await wake->async_receive(asio::use_awaitable);
  }
  // Clearing the notify leaves the channel with no callback into a drain that has finished.
  channel->set_consumer_notify(nullptr);
  out.ended = true;
}

// A tab's session without the wire: the client state, a server engine, and the messages
// between them, each recorded as it passes.
struct Tab {
  // Wires two clipboard engines back to back: the client's sits inside the client clipboard state,
  // which posts UiEvents to `events`, and the server's stands alone. Two carrier tasks move each
  // side's outgoing items to the other.
  explicit Tab(Runtime& rt_) : rt(rt_) {
    auto events_channel = transport::make_unbounded_channel<UiEvent>(rt.executor());
    events = std::move(events_channel.receiver);
    auto client_out = clipboard::new_clipboard_channel(rt.executor());
    client = new_client_clipboard(clipboard::new_clipboard_engine(std::move(client_out.sender), 0, rt.executor(), rt.clock),
                                  std::move(events_channel.sender));
    auto server_out = clipboard::new_clipboard_channel(rt.executor());
    server = clipboard::new_clipboard_engine(std::move(server_out.sender), 1, rt.executor(), rt.clock);
    tasks.push_back(rt.spawn(carry_to_server(std::move(client_out.receiver))));
    tasks.push_back(rt.spawn(carry_to_client(std::move(server_out.receiver))));
  }
  // The client clipboard is ended first and the carriers cancelled, then settle runs the runtime
  // so the cancellations take effect while the Tab's members still exist.
  ~Tab() {
    end_client_clipboard(*client);
    for (auto& t : tasks) t.cancel();
    rt.settle();
  }

  // Records each client message as text and keeps each Offer for serial checks before handing it
  // to the server engine. A ClipboardRequest the engine leaves over goes to on_request when one is
  // set, which is how a test serves the server's files.
  asio::awaitable<void> carry_to_server(async::BoundedReceiver<clipboard::OutgoingItem> items) {
    while (auto item = co_await items.recv()) {
      to_server.push_back(clipboard::testing::describe(item->msg));
      if (auto* offer = std::get_if<ClipboardMsg::Offer>(&item->msg)) offers.push_back(*offer);
      auto left = clipboard::handle_clipboard_message(server, std::move(item->msg), std::move(item->payload));
      if (left && std::holds_alternative<proto::ClipboardRequest>(*left) && on_request) {
        on_request(std::get<proto::ClipboardRequest>(*left));
      }
    }
  }
  asio::awaitable<void> carry_to_client(async::BoundedReceiver<clipboard::OutgoingItem> items) {
    while (auto item = co_await items.recv()) {
      to_client.push_back(clipboard::testing::describe(item->msg));
      handle_server_clipboard_msg(client, std::move(item->msg), std::move(item->payload));
    }
  }

  void command(UiCommand c) { handle_clipboard_command(client, std::move(c)); }
  // Offers text/plain only, with no files or paths, under the given generation.
  void offer_text(std::uint64_t generation = 1) {
    command(UiCommand::LocalOffer{{"text/plain"}, {}, {}, generation});
  }
  // What the server received of one of its pastes.
  struct ServerPaste {
    std::optional<clipboard::TransferResult<std::uint64_t>> result;
    std::string bytes;
  };
  // The server pastes `item` of the client's offer `serial`.
  std::shared_ptr<ServerPaste> server_pastes(std::uint32_t serial, ClipboardItem item) {
    // One task appends every chunk the server receives to bytes, and the other runs
    // receive_transfer under the MIME size limit and stores its result. The channel of 2 between
    // them means the receiver is held back while chunks go unread. result stays empty until the
    // transfer ends, so tests check that it is present first.
    auto out = std::make_shared<ServerPaste>();
    auto channel = async::make_bounded_channel<transport::Bytes>(rt.executor(), 2);
    rt.spawn([](async::BoundedReceiver<transport::Bytes> rx, std::shared_ptr<ServerPaste> o) -> asio::awaitable<void> {
      while (auto c = co_await rx.recv()) o->bytes.append(reinterpret_cast<const char*>(c->data()), c->size());
    }(std::move(channel.receiver), out));
    rt.spawn([](clipboard::EngineRef engine, std::uint32_t s, ClipboardItem i, async::BoundedSender<transport::Bytes> tx,
                std::shared_ptr<ServerPaste> o) -> asio::awaitable<void> {
      clipboard::ReceiveSink sink = std::move(tx);
      o->result = co_await clipboard::receive_transfer(std::move(engine), s, std::move(i), clipboard::MAX_MIME_TRANSFER_BYTES,
                                                       std::move(sink), clipboard::ProgressCounter{});
    }(server, serial, std::move(item), std::move(channel.sender), out));
    return out;
  }
  // The server offers `offer`.
  void server_offers(proto::ClipboardOffer offer) { clipboard::queue_clipboard_msg(*server, std::move(offer)); }

  // The window's paste of the server's offer.
  struct WindowPaste {
    std::shared_ptr<ClipboardChunkSink> sink;
    std::shared_ptr<PasteStatus> status = std::make_shared<PasteStatus>();
    Drained drained;
  };
  // The window's consumer end is drained by its own task into p->drained, while the session gets
  // the producer end inside the Paste command.
  std::shared_ptr<WindowPaste> paste(const std::string& mime, std::uint32_t serial) {
    auto p = std::make_shared<WindowPaste>();
    auto channel = std::make_shared<ChunkChannel>();
    p->sink = std::make_shared<ClipboardChunkSink>(channel, ClipboardChunkSink::End::Consumer);
    rt.spawn(drain(channel, p->drained));
    command(UiCommand::Paste{mime, serial, producer_end(channel), p->status});
    return p;
  }

  // A paste whose chunks the window leaves for the test to take.
  struct HeldPaste {
    // Nothing drains this channel, so the test decides when chunks are taken and when the consumer
    // end goes away.
    std::shared_ptr<ChunkChannel> channel = std::make_shared<ChunkChannel>();
    std::shared_ptr<ClipboardChunkSink> sink =
        std::make_shared<ClipboardChunkSink>(channel, ClipboardChunkSink::End::Consumer);
    std::shared_ptr<PasteStatus> status = std::make_shared<PasteStatus>();
  };
  HeldPaste held_paste(const std::string& mime, std::uint32_t serial) {
    HeldPaste p;
    command(UiCommand::Paste{mime, serial, producer_end(p.channel), p.status});
    return p;
  }

  // Takes only the events already queued, without waiting.
  std::vector<UiEvent> take_events() {
    std::vector<UiEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  Runtime& rt;
  // Starts empty, and the constructor moves the real receiver in; assigning a new empty receiver
  // later drops the window's end.
  EventReceiver events{nullptr};
  ClientClipboardRef client;
  clipboard::EngineRef server;
  Strings to_server;
  Strings to_client;
  std::vector<proto::ClipboardOffer> offers;
  // When empty, requests the server engine leaves over are ignored.
  std::function<void(const proto::ClipboardRequest&)> on_request;
  std::vector<async::TaskHandle> tasks;
};


template <class E>
std::vector<E> events_of(std::vector<UiEvent> events) {
  std::vector<E> out;
  for (auto& e : events) {
    if (auto* x = std::get_if<E>(&e)) out.push_back(std::move(*x));
  }
  return out;
}

// The window answers a read of its selection with `text` and ends the data.
void answer(const UiEvent::LocalRequest& request, const std::string& text) {
  // One chunk, then finish(), so the server's paste receives exactly `text` and then its end.
  ChunkItem item(bytes_of(text));
  ASSERT_EQ(request.sink->channel->try_push(item), ChunkChannel::Push::Sent);
  request.sink->finish();
}

// The server's side of files it offered: each file request is served from `paths`.
std::function<void(const proto::ClipboardRequest&)> serve_from(clipboard::EngineRef engine, Strings paths) {
  // A file request picks its path by the file's index, and any other item is served from the first
  // path; at() throws for an index beyond `paths`.
  return [engine, paths = std::move(paths)](const proto::ClipboardRequest& request) {
    std::string path;
    if (const auto* file = std::get_if<ClipboardItem::File>(&request.item)) {
      path = paths.at(file->index);
    } else {
      path = paths.at(0);
    }
    auto source = clipboard::open_offered_file(path);
    ASSERT_TRUE(source) << source.error().text();
    clipboard::start_serving(engine, request.id, std::move(*source));
  };
}

// Recorded messages start with their kind and id, as in "Abort 100", so a prefix counts messages
// of one kind.
std::size_t count_prefix(const Strings& messages, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

// Offers with generations 1 and 2 go out as serials 1 and 2. A server request against serial 1 is
// refused with PeerAborted and never reaches the window. One against serial 2 becomes a
// LocalRequest carrying the requested MIME type and generation 2, and the window's answer reaches
// the server whole.
TEST(ClientClipboard, ARequestForAReplacedLocalOfferIsRefusedAndTheCurrentOneServed) {
  Runtime rt;
  Tab tab(rt);
  tab.offer_text(1);
  tab.offer_text(2);
  rt.settle();
  ASSERT_EQ(tab.offers.size(), 2U);
  EXPECT_EQ(tab.offers[0].serial, 1U);
  EXPECT_EQ(tab.offers[1].serial, 2U);

  std::shared_ptr<Tab::ServerPaste> old_paste;
  const auto log = capture_log(
      [&] {
        old_paste = tab.server_pastes(1, ClipboardItem::Mime{"text/plain"});
        rt.settle();
      },
      "debug");
  EXPECT_NE(log.find("clipboard request against a replaced offer"), std::string::npos) << log;
  ASSERT_TRUE(old_paste->result);
  ASSERT_FALSE(*old_paste->result);
  EXPECT_EQ(old_paste->result->error().kind(), clipboard::TransferError::Kind::PeerAborted);
  EXPECT_TRUE(tab.take_events().empty()) << "a refused request reaches the window";

  auto paste = tab.server_pastes(2, ClipboardItem::Mime{"text/plain;charset=utf-8"});
  rt.settle();
  auto requests = events_of<UiEvent::LocalRequest>(tab.take_events());
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].mime_type, "text/plain;charset=utf-8");
  EXPECT_EQ(requests[0].offer_generation, 2U);
  answer(requests[0], "hello");
  requests.clear();
  rt.run();
  ASSERT_TRUE(paste->result && *paste->result) << (paste->result ? paste->result->error().text() : "no result");
  EXPECT_EQ(paste->bytes, "hello");
}

// seen_server carries the last RemoteOfferSeen serial: 0 before any has been seen, 7 after it.
TEST(ClientClipboard, AnOfferCarriesTheLastServerSerialTheWindowSaw) {
  Runtime rt;
  Tab tab(rt);
  tab.offer_text();
  tab.command(UiCommand::RemoteOfferSeen{7});
  tab.offer_text();
  rt.settle();
  ASSERT_EQ(tab.offers.size(), 2U);
  EXPECT_EQ(tab.offers[0].seen_server, std::optional<std::uint32_t>(0));
  EXPECT_EQ(tab.offers[1].seen_server, std::optional<std::uint32_t>(7));
}

// The offer holds text/plain and one file. image/png is not offered and file index 1 is past the
// single file, so both are refused, while file 0 is read from its path without any LocalRequest to
// the window.
TEST(ClientClipboard, RequestsTheLocalSelectionCannotAnswerAreRefused) {
  Runtime rt;
  TempDir dir;
  write_file(dir.path() / "f", "file");
  Tab tab(rt);
  tab.command(UiCommand::LocalOffer{{"text/plain"}, {{"f", 4, false}}, {(dir.path() / "f").string()}, 1});
  rt.settle();
  auto image = tab.server_pastes(1, ClipboardItem::Mime{"image/png"});
  auto beyond = tab.server_pastes(1, ClipboardItem::File{1});
  auto file = tab.server_pastes(1, ClipboardItem::File{0});
  rt.run();
  for (const auto& refused : {image, beyond}) {
    ASSERT_TRUE(refused->result);
    EXPECT_FALSE(*refused->result);
  }
  ASSERT_TRUE(file->result && *file->result);
  EXPECT_EQ(file->bytes, "file");
  EXPECT_TRUE(events_of<UiEvent::LocalRequest>(tab.take_events()).empty());

  // The window gone: the request is refused instead of waiting for it.
  tab.events = EventReceiver{nullptr};
  auto text = tab.server_pastes(1, ClipboardItem::Mime{"text/plain"});
  rt.run();
  ASSERT_TRUE(text->result);
  EXPECT_FALSE(*text->result);
}

// A text request is being answered by the window and a file request with id 100 is still opening
// when the offer is withdrawn. Both end: one Abort 100 goes out with no Data, the text paste ends
// PeerAborted, and the window's sink sees its consumer closed.
TEST(ClientClipboard, AWithdrawalAbortsServedTransfersAndAFileStillOpening) {
  Runtime rt;
  TempDir dir;
  write_file(dir.path() / "big", pattern_bytes(1 << 20));
  Tab tab(rt);
  tab.command(UiCommand::LocalOffer{{"text/plain"}, {{"big", 1 << 20, false}}, {(dir.path() / "big").string()}, 1});
  rt.settle();
  auto text = tab.server_pastes(1, ClipboardItem::Mime{"text/plain"});
  rt.settle();
  auto requests = events_of<UiEvent::LocalRequest>(tab.take_events());
  ASSERT_EQ(requests.size(), 1U);
  ChunkItem first(bytes_of("part"));
  ASSERT_EQ(requests[0].sink->channel->try_push(first), ChunkChannel::Push::Sent);
  rt.settle();

  const auto log = capture_log(
      [&] {
        // Injected straight into the client as if from the server, so the file starts opening with
        // no server-side receiver waiting for it.
        handle_server_clipboard_msg(tab.client, ClipboardMsg::Request{100, 1, ClipboardItem::File{0}}, {});
        tab.command(UiCommand::LocalOfferWithdrawn{});
        rt.run();
      },
      "debug");
  EXPECT_NE(log.find("clipboard offer revoked while opening a file"), std::string::npos) << log;
  EXPECT_EQ(count_prefix(tab.to_server, "Abort 100"), 1U);
  EXPECT_EQ(count_prefix(tab.to_server, "Data 100"), 0U);
  ASSERT_TRUE(text->result);
  ASSERT_FALSE(*text->result);
  EXPECT_EQ(text->result->error().kind(), clipboard::TransferError::Kind::PeerAborted);
  // The window's read of the selection sees that nobody takes its bytes any more.
  EXPECT_TRUE(requests[0].sink->channel->consumer_closed());

  // And the offer is gone for later requests.
  auto later = tab.server_pastes(1, ClipboardItem::File{0});
  rt.run();
  ASSERT_TRUE(later->result);
  EXPECT_FALSE(*later->result);
}

// The window pastes files against serial 4 while the server's current offer is 5, so the paste
// fails as replaced and no Request goes out. Against offer 6, which holds no files, a uri-list
// paste fails with "no files offered".
TEST(ClientClipboard, AFilePasteOfAReplacedOfferFailsWithoutAskingTheServer) {
  Runtime rt;
  Tab tab(rt);
  tab.server_offers({5, {}, {{"a.txt", 3, false}}, std::nullopt});
  rt.settle();
  auto offers = events_of<UiEvent::RemoteOffer>(tab.take_events());
  ASSERT_EQ(offers.size(), 1U);
  EXPECT_EQ(offers[0].serial, 5U);
  EXPECT_EQ(offers[0].files.size(), 1U);

  auto paste = tab.paste("text/uri-list", 4);
  rt.run();
  EXPECT_TRUE(paste->drained.ended);
  EXPECT_EQ(paste->status->get(), failed("the offer was replaced"));
  EXPECT_EQ(count_prefix(tab.to_server, "Request"), 0U);

  tab.server_offers({6, {"text/plain"}, {}, std::nullopt});
  rt.settle();
  auto none = tab.paste("text/uri-list", 6);
  rt.run();
  EXPECT_EQ(none->status->get(), failed("no files offered"));
}

// Points OVRIN_CLIPBOARD_DIR at a temporary directory for the object's lifetime and unsets it
// afterwards, so spooled files land where the test can list them.
class SpoolRoot {
 public:
  SpoolRoot() { ::setenv("OVRIN_CLIPBOARD_DIR", dir_.path().c_str(), 1); }
  ~SpoolRoot() { ::unsetenv("OVRIN_CLIPBOARD_DIR"); }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Lists only the directories directly under root.
std::vector<std::filesystem::path> spool_dirs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_directory()) out.push_back(entry.path());
  }
  return out;
}

// Two uri-list pastes of offer 5 leave the Request count at two, and both receive the same list,
// naming files in a single spool directory with their contents intact. After offer 6 replaces
// offer 5, the old spool still exists at 299 seconds and is gone two seconds later. The new
// offer's paste still succeeds and leaves one spool directory.
TEST(ClientClipboard, FilePastesOfOneOfferShareOneFetchAndTheSpoolOutlivesItsOffer) {
  Runtime rt;
  SpoolRoot root;
  TempDir server_files;
  const auto a = pattern_bytes(300000, 1);
  const auto b = pattern_bytes(7, 2);
  write_file(server_files.path() / "a.bin", a);
  write_file(server_files.path() / "b.txt", b);
  Tab tab(rt);
  tab.on_request = serve_from(tab.server, {(server_files.path() / "a.bin").string(), (server_files.path() / "b.txt").string()});
  tab.server_offers({5, {}, {{"a.bin", a.size(), false}, {"b.txt", b.size(), false}}, std::nullopt});
  rt.settle();

  auto first = tab.paste("text/uri-list", 5);
  rt.run();
  ASSERT_EQ(first->status->get(), kPasted);
  auto second = tab.paste("text/uri-list", 5);
  rt.run();
  ASSERT_EQ(second->status->get(), kPasted);
  EXPECT_EQ(count_prefix(tab.to_server, "Request"), 2U) << ::testing::PrintToString(tab.to_server);
  EXPECT_EQ(text_of(first->drained.chunks), text_of(second->drained.chunks));

  const auto dirs = spool_dirs(root.path());
  ASSERT_EQ(dirs.size(), 1U);
  EXPECT_NE(text_of(first->drained.chunks).find(dirs[0].string() + "/a.bin"), std::string::npos)
      << text_of(first->drained.chunks);
  EXPECT_EQ(read_file(dirs[0] / "a.bin"), a);
  EXPECT_EQ(read_file(dirs[0] / "b.txt"), b);

  tab.server_offers({6, {}, {{"a.bin", a.size(), false}}, std::nullopt});
  rt.settle();
  // Between this advance and the next, the clock passes 300 seconds after the replacement; the old
  // spool must survive before that point and be removed after it.
  rt.clock->advance_by(std::chrono::seconds(299));
  rt.settle();
  EXPECT_TRUE(std::filesystem::exists(dirs[0])) << "the replaced offer's files went early";
  auto third = tab.paste("text/uri-list", 6);
  rt.settle();
  rt.clock->advance_by(std::chrono::seconds(2));
  rt.settle();
  EXPECT_FALSE(std::filesystem::exists(dirs[0])) << "the replaced offer's files stayed";
  EXPECT_EQ(third->status->get(), kPasted);
  EXPECT_EQ(spool_dirs(root.path()).size(), 1U);
}

// 700000 bytes served from a file reach the window's chunks unchanged and in order, and then the
// channel ends.
TEST(ClientClipboard, AMimePasteArrivesWhole) {
  Runtime rt;
  TempDir dir;
  const auto text = pattern_bytes(700000, 3);
  write_file(dir.path() / "text", text);
  Tab tab(rt);
  tab.on_request = serve_from(tab.server, {(dir.path() / "text").string()});
  tab.server_offers({3, {"text/plain"}, {}, std::nullopt});
  rt.settle();
  auto paste = tab.paste("text/plain", 3);
  rt.run();
  ASSERT_EQ(paste->status->get(), kPasted);
  EXPECT_TRUE(paste->drained.ended);
  EXPECT_EQ(text_of(paste->drained.chunks), text);
}

// The test takes one chunk and then drops the window's consumer sink. The client then sends one
// Abort for transfer 1, the server stops serving, and the client's progress list is left empty.
TEST(ClientClipboard, APasteWhoseReaderLeftIsAbortedTowardsTheServer) {
  Runtime rt;
  TempDir dir;
  write_file(dir.path() / "text", pattern_bytes(4 << 20, 4));
  Tab tab(rt);
  tab.on_request = serve_from(tab.server, {(dir.path() / "text").string()});
  tab.server_offers({3, {"text/plain"}, {}, std::nullopt});
  rt.settle();
  auto [channel, sink, status] = tab.held_paste("text/plain", 3);
  rt.settle();
  ASSERT_TRUE(channel->try_pop());
  sink.reset();  // the pasting application went away
  rt.run();
  EXPECT_EQ(count_prefix(tab.to_server, "Abort 1"), 1U) << ::testing::PrintToString(tab.to_server);
  EXPECT_TRUE(tab.server->serving.empty());
  EXPECT_EQ(tab.client->progress->size(), 0U);
}

// CancelTransfer 1 removes the progress entry, ends the window's channel after what was queued,
// leaves the paste status without an outcome, and sends one Abort. A second cancel of the same id
// then runs against a transfer already gone, with nothing further expected.
TEST(ClientClipboard, CancellingATransferEndsItAndAFinishedOneIsLeftAlone) {
  Runtime rt;
  TempDir dir;
  write_file(dir.path() / "text", pattern_bytes(4 << 20, 5));
  Tab tab(rt);
  tab.on_request = serve_from(tab.server, {(dir.path() / "text").string()});
  tab.server_offers({3, {"text/plain"}, {}, std::nullopt});
  rt.settle();
  auto [channel, sink, status] = tab.held_paste("text/plain", 3);
  rt.settle();
  // The transfer is still in progress here, which the single progress entry confirms before the
  // cancel.
  ASSERT_EQ(tab.client->progress->size(), 1U);
  tab.command(UiCommand::CancelTransfer{1});
  rt.run();
  EXPECT_EQ(tab.client->progress->size(), 0U);
  // Empties what was queued before checking that the channel has ended.
  while (channel->try_pop()) {
  }
  EXPECT_TRUE(channel->ended()) << "the window's paste never ends";
  EXPECT_FALSE(status->get()) << "a cancelled paste reports an outcome";
  EXPECT_EQ(count_prefix(tab.to_server, "Abort 1"), 1U);
  tab.command(UiCommand::CancelTransfer{1});
  rt.run();
}

}  // namespace
}  // namespace ovrin::net
