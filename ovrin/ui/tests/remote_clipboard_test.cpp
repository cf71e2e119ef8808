// Pasting the server's offer: the provider on the display clipboard streams what the
// tab's session fetches into the pasting application, and every way a paste can end
// reaches both sides.

#include <gtk/gtk.h>
#include <gio/gunixoutputstream.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fake-server/fake_server.hpp>

#include "clipboard_desktop.hpp"
#include "ovrin-ui/tabs.hpp"
#include "remote_clipboard.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
using Paste = net::UiCommand::Paste;

std::shared_ptr<const std::string> pattern(std::size_t size) {
  auto out = std::make_shared<std::string>(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : *out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// How one write of the provider into a stream ended.
struct WriteResult {
  bool done = false;
  bool ok = false;
  std::string error;
  int code = 0;
};

class ClientClipboardPaste : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    net::ignore_sigpipe();
  }

  GRef<OvrinRemoteClipboard> provider(std::uint32_t serial = 9) {
    return new_remote_clipboard({"text/plain;charset=utf-8", "text/plain"}, session.sender->downgrade(), serial);
  }

  // Starts a write of `p` in `type` into `stream`; the result fills in as it ends.
  static std::shared_ptr<WriteResult> write(OvrinRemoteClipboard* p, GOutputStream* stream,
                                            const char* type = "text/plain") {
    auto result = std::make_shared<WriteResult>();
    gdk_content_provider_write_mime_type_async(
        GDK_CONTENT_PROVIDER(p), type, stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          const std::unique_ptr<std::shared_ptr<WriteResult>> r(static_cast<std::shared_ptr<WriteResult>*>(data));
          GError* error = nullptr;
          (*r)->ok = gdk_content_provider_write_mime_type_finish(GDK_CONTENT_PROVIDER(source), res, &error) != FALSE;
          if (error != nullptr) {
            (*r)->error = error->message;
            (*r)->code = error->domain == G_IO_ERROR ? error->code : -1;
            g_error_free(error);
          }
          (*r)->done = true;
        },
        new std::shared_ptr<WriteResult>(result));
    return result;
  }

  // The paste the provider sent to the session.
  std::optional<Paste> next_paste() {
    std::optional<Paste> paste;
    spin_until([&] {
      session.drain();
      for (auto& c : session.taken) {
        if (auto* p = std::get_if<Paste>(&c)) paste = std::move(*p);
      }
      session.taken.clear();
      return paste.has_value();
    });
    return paste;
  }

  SessionEnd session;
};

TEST_F(ClientClipboardPaste, XclipReceivesTheServersBytesUnchanged) {
  const auto data = pattern(32 << 20);
  auto* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  const auto p = provider(9);
  ASSERT_TRUE(gdk_clipboard_set_content(clipboard, GDK_CONTENT_PROVIDER(p.get())));
  std::thread server;
  // xclip reads while the main loop serves it and a session thread feeds the provider.
  const auto pasted = run_spinning({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain"}, [&] {
    session.drain();
    for (auto& c : std::exchange(session.taken, {})) {
      if (auto* paste = std::get_if<Paste>(&c)) {
        EXPECT_EQ(paste->serial, 9U);
        server = serve_paste(std::move(*paste), data);
      }
    }
  });
  if (server.joinable()) server.join();
  EXPECT_EQ(pasted.status, 0);
  EXPECT_EQ(pasted.out.size(), data->size());
  EXPECT_TRUE(pasted.out == *data) << "the pasted bytes differ";
}

TEST_F(ClientClipboardPaste, APasteEndsWithTheSessionsOutcome) {
  struct Case {
    std::optional<std::string> session_error;  // nullopt: success
    bool drop_unhandled;                        // the session never takes the command
    bool ok;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false, true, ""},
                                         {"the offer was replaced", false, false, "the offer was replaced"},
                                         {std::nullopt, true, false, "transfer dropped"}}) {
    const auto p = provider();
    auto* memory = g_memory_output_stream_new_resizable();
    const auto result = write(p.get(), memory);
    auto paste = next_paste();
    ASSERT_TRUE(paste);
    std::thread server;
    if (c.drop_unhandled) {
      paste.reset();
    } else {
      server = serve_paste(std::move(*paste), std::make_shared<const std::string>("abc"), c.session_error);
    }
    ASSERT_TRUE(spin_until([&] { return result->done; })) << c.error;
    if (server.joinable()) server.join();
    EXPECT_EQ(result->ok, c.ok) << c.error;
    EXPECT_EQ(result->error, c.error);
    if (!c.ok) {
      EXPECT_EQ(result->code, G_IO_ERROR_FAILED) << c.error;
    } else {
      const auto* bytes = static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
      EXPECT_EQ(std::string(bytes, g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory))), "abc");
    }
    g_object_unref(memory);
  }
}

// Bytes that came before the session reported the transfer failed are never written.
TEST_F(ClientClipboardPaste, AFailedTransferWritesNothingOfWhatCame) {
  const auto p = provider();
  auto* memory = g_memory_output_stream_new_resizable();
  const auto result = write(p.get(), memory);
  auto paste = next_paste();
  ASSERT_TRUE(paste);
  auto server = serve_paste(std::move(*paste), pattern(1 << 20), "transfer exceeds the 33554432 byte limit");
  ASSERT_TRUE(spin_until([&] { return result->done; }));
  server.join();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "transfer exceeds the 33554432 byte limit");
  EXPECT_EQ(g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)), 0U);
  g_object_unref(memory);
}

// The session hands on the transfer's closing chunk, which carries no bytes.
TEST_F(ClientClipboardPaste, AnEmptyChunkWritesNothingAndThePasteGoesOn) {
  const auto p = provider();
  auto* memory = g_memory_output_stream_new_resizable();
  const auto result = write(p.get(), memory);
  auto paste = next_paste();
  ASSERT_TRUE(paste);
  net::ChunkItem empty(transport::Bytes{});
  ASSERT_EQ(paste->sink->channel->try_push(empty), net::ChunkChannel::Push::Sent);
  auto server = serve_paste(std::move(*paste), std::make_shared<const std::string>("abc"));
  ASSERT_TRUE(spin_until([&] { return result->done; }));
  server.join();
  EXPECT_TRUE(result->ok) << result->error;
  EXPECT_EQ(g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)), 3U);
  g_object_unref(memory);
}

TEST_F(ClientClipboardPaste, AProviderDoesNotOutliveItsTabsSession) {
  const auto p = provider();
  auto* memory = g_memory_output_stream_new_resizable();
  // The network thread went away: its end of the channel is gone.
  { auto gone = std::move(session.receiver); }
  auto result = write(p.get(), memory);
  ASSERT_TRUE(spin_until([&] { return result->done; }));
  EXPECT_EQ(result->error, "worker gone");
  // The tab closed: its sender is gone, and the provider kept none of its own.
  session.sender.reset();
  result = write(p.get(), memory);
  ASSERT_TRUE(spin_until([&] { return result->done; }));
  EXPECT_EQ(result->error, "not connected");
  EXPECT_EQ(result->code, G_IO_ERROR_FAILED);
  g_object_unref(memory);
}

TEST_F(ClientClipboardPaste, AnApplicationLeavingMidPasteFailsItAndClosesTheSessionsEnd) {
  int fds[2];
  // Non-blocking, as the display's streams are: a full pipe must not stop the main loop.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  auto* stream = g_unix_output_stream_new(fds[1], TRUE);
  const auto p = provider();
  const auto result = write(p.get(), stream);
  auto paste = next_paste();
  ASSERT_TRUE(paste);
  const auto channel = paste->sink->channel;
  // Far more than the pipe holds; the application reads a little and goes.
  auto server = serve_paste(std::move(*paste), pattern(8 << 20));
  ASSERT_TRUE(spin_until([&] {
    pollfd readable{fds[0], POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  }));
  char some[4096];
  ASSERT_GT(::read(fds[0], some, sizeof some), 0);
  ::close(fds[0]);
  ASSERT_TRUE(spin_until([&] { return result->done; }));
  server.join();
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->code, G_IO_ERROR_FAILED) << "the stream's own error is lost: " << result->error;
  EXPECT_TRUE(channel->consumer_closed()) << "the session would go on sending";
  g_object_unref(stream);
}

// The whole road: a server's text through the tab's session and the window's provider
// into xclip. What the server sends past the limit never reaches xclip, not even the part
// before the limit (GTK then hands xclip nothing, which it takes for an empty selection).
struct ServerPaste {
  std::uint64_t len;
  bool whole;
};

void PrintTo(const ServerPaste& c, std::ostream* os) { *os << c.len << " bytes"; }

class PasteFromTheServer : public WindowTest, public ::testing::WithParamInterface<ServerPaste> {};

TEST_P(PasteFromTheServer, ReachesTheApplicationWholeOrNotAtAll) {
  namespace step = ovrin::testing::step;
  const auto& c = GetParam();
  net::ignore_sigpipe();
  auto server = ovrin::testing::FakeServer::listen(ovrin::testing::Script{
      {step::WaitFor{"Hello"}, step::Send{ovrin::testing::hello_ack(), {}},
       step::Send{ovrin::testing::stream_config(320, 240), {}},
       step::Send{proto::ClipboardOffer{5, {"text/plain"}, {}, std::nullopt}, {}}, step::ServeClipboard{c.len},
       step::Stall{}}});
  ASSERT_TRUE(server) << server.error();
  Cli cli;
  cli.connect = {"127.0.0.1:" + std::to_string((*server)->port())};
  auto app = open_window(cli);
  auto* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  ASSERT_TRUE(spin_until([&] { return holds_remote_clipboard(clipboard); }));
  const auto pasted = run_spinning({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain"});
  if (c.whole) {
    EXPECT_EQ(pasted.status, 0);
    EXPECT_TRUE(pasted.out == std::string(c.len, 'a')) << pasted.out.size() << " bytes pasted";
  } else {
    EXPECT_TRUE(pasted.out.empty()) << pasted.out.size() << " bytes of a failed paste were delivered";
    EXPECT_TRUE(spin_until(
        [&] { return log_so_far().find("transfer exceeds the 33554432 byte limit") != std::string::npos; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PasteFromTheServer,
                         ::testing::Values(ServerPaste{1 << 20, true}, ServerPaste{40 << 20, false}),
                         [](const ::testing::TestParamInfo<ServerPaste>& param) {
                           return param.param.whole ? std::string("WithinTheLimit") : std::string("PastTheLimit");
                         });

}  // namespace
}  // namespace ovrin::ui::testing
