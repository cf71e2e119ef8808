// The clipboard shared through the server program, against hypr-sim's data-control
// clipboard and a client whose clipboard is a real transfer engine (side 0).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>

#include <notification-service/service.hpp>

#include "clipboard_peer.hpp"
#include "desktop_session.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ClientMsg;
namespace fs = std::filesystem;

// Builds n lowercase letters, each one seven letters on from the one before, wrapping after z; the
// seed shifts the starting letter. With seed 'r' (114), i=0 gives 114%26=10, 'k', and i=1 gives
// 121%26=17, 'r'.
std::string text_of(std::size_t n, char seed) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
  return out;
}

// Binary mode keeps the bytes exactly as given. The path is returned so that a call can sit inline
// in a control command or an OfferSources entry.
fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that cannot be opened yields an empty string, which then fails the byte comparisons
// rather than throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has(const std::vector<std::string>& all, std::string_view one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// A session with its stream open and the client's clipboard running.
struct ClipboardSession {
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<ClipboardPeer> peer;
  // The runtime directory's `clip` subdirectory, holding the tests' source files, fetched files
  // and the spool.
  fs::path dir;

  static std::unique_ptr<ClipboardSession> start(Strings sim_args = {},
                                               const std::function<void(DesktopSession&)>& before_server = {},
                                               const std::string& log_filter = "info") {
    auto s = DesktopSession::start(std::move(sim_args), {"--output", "auto"}, before_server, log_filter);
    // Returns null both when the session cannot start and when its stream does not open, so every
    // test asserts on the result first.
    if (!s || !s->open()) return nullptr;
    const fs::path dir = s->sim.runtime_dir() / "clip";
    fs::create_directories(dir);
    s->env.set("OVRIN_CLIPBOARD_DIR", (dir / "spool").string());
    // The client is moved out here; `session->client` must not be used after this.
    auto peer = ClipboardPeer::start(std::move(*s->client));
    return std::unique_ptr<ClipboardSession>(new ClipboardSession{std::move(s), std::move(peer), dir});
  }

  // Waits until the server has set the stand-in's selection `count` times in all (each a
  // client offer mirrored).
  [[nodiscard]] bool mirrored(std::size_t count) const {
    // The count is the running total of set_selection requests over the whole session, so the
    // stale-offer test waits for 1 even after sending two offers.
    return eventually([&] { return session->sim.requests("ext_data_control_device_v1", "set_selection").size() >= count; });
  }

  // What local applications pasted so far: [type, text].
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> pasted(std::size_t count) const {
    std::vector<std::pair<std::string, std::string>> out;
    (void)eventually([&] {
      // The list is rebuilt on every poll so that repeated checks do not add the same paste twice.
      out.clear();
      for (const auto& r : session->sim.requests("hypr_sim_control", "pasted")) {
        out.emplace_back(r["args"][0], r["args"][1]);
      }
      // The result of `eventually` is ignored: after a timeout whatever was pasted so far is
      // returned, and the callers' size assertions report the shortfall.
      return out.size() >= count;
    });
    return out;
  }
};

TEST(ServerClipboard, TextTravelsBothWaysByteExact) {
  auto s = ClipboardSession::start();
  ASSERT_TRUE(s);
  // A selection on the remote desktop, offered only as UTF8_STRING, fetched as text/plain.
  const std::string remote_text = text_of(300000, 'r');
  // The selection is offered only as UTF8_STRING, yet the client is expected to see text/plain and
  // fetch with it.
  s->session->control("receive-data UTF8_STRING " + write_file(s->dir / "remote.txt", remote_text).string());
  s->session->control("selection UTF8_STRING");
  const auto offers = s->peer->offers(1);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(has(offers[0].mime_types, "text/plain"));
  auto got = s->peer->fetch(offers[0].serial, proto::ClipboardItem::Mime{"text/plain"}, s->dir / "fetched.txt");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, remote_text.size());
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 300000-byte strings on a
  // mismatch.
  EXPECT_TRUE(read_file(s->dir / "fetched.txt") == remote_text);

  // The client's text, pasted by an application on the remote desktop.
  const std::string client_text = text_of(70001, 'c');
  // Offer id 1, only text/plain, no files, and the serial of the desktop selection the client last
  // saw.
  s->peer->offer({1, {"text/plain"}, {}, offers[0].serial}, OfferSources{.mime = {{"text/plain", write_file(s->dir / "c.txt", client_text)}}});
  ASSERT_TRUE(s->mirrored(1)) << s->session->server->log();
  s->session->control("paste text/plain");
  const auto pasted = s->pasted(1);
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].first, "text/plain");
  EXPECT_TRUE(pasted[0].second == client_text);

  // A paste into a regular file is refused; the session goes on.
  s->session->control("paste text/plain target=file");
  EXPECT_TRUE(s->session->logged("paste target is not a pipe")) << s->session->server->log();
  EXPECT_TRUE(s->peer->connected());
}

TEST(ServerClipboard, StaleOffersAndRequestsAgainstAReplacedSelectionAreRefused) {
  auto s = ClipboardSession::start({}, {}, "info,ovrin_server::clipboard=debug");
  ASSERT_TRUE(s);
  s->session->control("selection text/plain");
  ASSERT_EQ(s->peer->offers(1).size(), 1u);
  // The second selection replaces the first; `offers(2)` returns both offers, the old serial
  // first.
  s->session->control("selection text/html");
  const auto offers = s->peer->offers(2);
  ASSERT_EQ(offers.size(), 2u);

  // A request for the replaced selection is aborted.
  s->peer->send(ClientMsg::ClipboardRequest{1, offers[0].serial, proto::ClipboardItem::Mime{"text/plain"}});
  const auto lines = s->peer->lines([](const auto& l) { return has(l, "<- Abort 1"); });
  EXPECT_TRUE(has(lines, "<- Abort 1")) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(s->session->logged("clipboard request against a replaced offer")) << s->session->server->log();

  // An offer written before the client saw the current selection loses to it; one written
  // after it takes the desktop's selection.
  const fs::path text = write_file(s->dir / "c.txt", "client");
  s->peer->offer({1, {"text/plain"}, {}, offers[0].serial}, OfferSources{.mime = {{"text/plain", text}}});
  s->peer->offer({2, {"text/plain"}, {}, offers[1].serial}, OfferSources{.mime = {{"text/plain", text}}});
  ASSERT_TRUE(s->mirrored(1));
  s->session->control("paste text/plain");
  const auto pasted = s->pasted(1);
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].second, "client");
  EXPECT_EQ(s->session->sim.requests("ext_data_control_device_v1", "set_selection").size(), 1u)
      << "the stale offer never reached the desktop";
}

TEST(ServerClipboard, TheFilesOfALocalSelectionAreOfferedAndServed) {
  auto s = ClipboardSession::start();
  ASSERT_TRUE(s);
  const fs::path files = s->dir / "files";
  fs::create_directories(files);
  const std::string a = "abc";
  const std::string b = text_of(700000, 'b');
  write_file(files / "a", a);
  write_file(files / "b", b);
  const auto list = fmt::format("file://{}\r\nfile://{}\r\n", (files / "a").string(), (files / "b").string());
  s->session->control("receive-data text/uri-list " + write_file(s->dir / "list", list).string());
  s->session->control("selection text/uri-list");
  auto offers = s->peer->offers(1);
  ASSERT_EQ(offers.size(), 1u);
  // Files are offered by base name and size (3 and 700000 bytes), and the uri-list type itself is
  // dropped from the MIME types.
  EXPECT_EQ(offers[0].files, (std::vector<proto::ClipboardFile>{{"a", 3, false}, {"b", 700000, false}}));
  EXPECT_FALSE(has(offers[0].mime_types, "text/uri-list"));
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Files are fetched by index into one path, each fetch overwriting the last.
    auto got = s->peer->fetch(offers[0].serial, proto::ClipboardItem::File{i}, s->dir / "got");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(read_file(s->dir / "got") == (i == 0 ? a : b)) << i;
  }

  // A list past 1 MiB is not read: the offer carries no files.
  s->session->control("receive-data text/uri-list " + write_file(s->dir / "big", std::string(2 * 1048576, 'x')).string());
  s->session->control("selection text/uri-list");
  offers = s->peer->offers(2);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_TRUE(offers[1].files.empty());
  EXPECT_TRUE(s->session->logged("clipboard uri-list unreadable or too large")) << s->session->server->log();
}

TEST(ServerClipboard, AClientFileOfferIsFetchedOnceForEveryPaste) {
  auto s = ClipboardSession::start();
  ASSERT_TRUE(s);
  const std::string a = "hello";
  const std::string b = text_of(300000, 'f');
  // Two files sent as text/uri-list with no desktop serial; the sources map file indexes 0 and 1
  // to local copies.
  s->peer->offer({1, {"text/uri-list"}, {{"a", a.size(), false}, {"b", b.size(), false}}, std::nullopt},
                OfferSources{.files = {{0, write_file(s->dir / "a", a)}, {1, write_file(s->dir / "b", b)}}});
  ASSERT_TRUE(s->mirrored(1)) << s->session->server->log();
  s->session->control("paste text/uri-list");
  s->session->control("paste text/uri-list");
  // Three pastes, two of them as uri-list and one as gnome-copied-files; exactly one request per
  // file index means all three were served from the same spooled copies.
  s->session->control("paste x-special/gnome-copied-files");
  const auto pasted = s->pasted(3);
  ASSERT_EQ(pasted.size(), 3u);
  const auto lines = s->peer->lines([](const auto&) { return true; }, 0ms);
  std::size_t requests_a = 0;
  std::size_t requests_b = 0;
  for (const auto& line : lines) {
    if (line.starts_with("<- Request") && line.ends_with(" file 0")) ++requests_a;
    if (line.starts_with("<- Request") && line.ends_with(" file 1")) ++requests_b;
  }
  EXPECT_EQ(requests_a, 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(requests_b, 1u);
  // The pasted list names the spooled copies. The three pastes run at once, so they are
  // recorded in the order they finish.
  std::vector<std::string> uri_lists;
  for (const auto& [mime, text] : pasted) {
    if (mime == "text/uri-list") uri_lists.push_back(text);
  }
  ASSERT_EQ(uri_lists.size(), 2u);
  const auto uri_list = uri_lists[0];
  const auto first = uri_list.find("file://");
  ASSERT_NE(first, std::string::npos) << uri_list;
  const auto end = uri_list.find("\r\n", first);
  const fs::path copy_a = uri_list.substr(first + 7, end - first - 7);
  EXPECT_EQ(copy_a.filename(), "a");
  EXPECT_EQ(read_file(copy_a), a);
  EXPECT_TRUE(read_file(copy_a.parent_path() / "b") == b);
  // Both uri-list pastes must name the same copies, again showing the files were spooled once.
  EXPECT_EQ(uri_lists[1], uri_list);
}

TEST(ServerClipboard, APasteOverASecondIsShownAsANotification) {
  std::optional<ovrin::testing::PrivateBus> bus;
  std::optional<ovrin::testing::NotificationService> service;
  // Runs before the server starts, so the server's environment points at a private bus whose
  // notification service the test reads.
  auto s = ClipboardSession::start({}, [&](DesktopSession& d) {
    auto started = ovrin::testing::PrivateBus::start();
    // An ASSERT inside this lambda only returns from the lambda, so `service` is checked again
    // after start.
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
    auto notifications = ovrin::testing::NotificationService::start(*bus);
    ASSERT_TRUE(notifications) << notifications.error();
    service.emplace(std::move(*notifications));
    d.env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
  });
  ASSERT_TRUE(s);
  ASSERT_TRUE(service);
  const std::string text = text_of(5000, 'n');
  // Serving the text takes 1.5 s, so the paste runs for more than a second.
  OfferSources sources{.mime = {{"text/plain", write_file(s->dir / "t", text)}}, .delay = std::chrono::milliseconds(1500)};
  s->peer->offer({1, {"text/plain"}, {}, std::nullopt}, sources);
  ASSERT_TRUE(s->mirrored(1));
  s->session->control("paste text/plain");
  auto showing = service->next_notify(20s);
  ASSERT_TRUE(showing) << s->session->server->log();
  EXPECT_EQ((*showing)["summary"], "Pasting text");
  // Updates in place while it runs, then the closing notice.
  auto done = service->next_notify(20s);
  while (done && (*done)["summary"] == "Pasting text") done = service->next_notify(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["summary"], "Pasted text");
  const auto pasted = s->pasted(1);
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_TRUE(pasted[0].second == text);
}

TEST(ServerClipboard, WithoutDataControlTheStreamGoesOnAndRequestsAreAborted) {
  auto s = ClipboardSession::start({"--without", "ext_data_control_manager_v1"});
  ASSERT_TRUE(s);
  // Request against serial 0 when there is no clipboard bridge; it must be aborted with its own
  // id.
  s->peer->send(ClientMsg::ClipboardRequest{1, 0, proto::ClipboardItem::Mime{"text/plain"}});
  const auto lines = s->peer->lines([](const auto& l) { return has(l, "<- Abort 1"); });
  EXPECT_TRUE(has(lines, "<- Abort 1")) << fmt::format("{}", fmt::join(lines, "\n"));
  const auto frames = s->peer->frame_times().size();
  // Ten more frames after the abort show that the stream kept running.
  EXPECT_TRUE(eventually([&] { return s->peer->frame_times().size() >= frames + 10; })) << s->session->server->log();
  const auto log = s->session->server->log();
  const auto first = log.find("clipboard bridge unavailable");
  EXPECT_NE(first, std::string::npos) << log;
  // Searching again past the first match finds nothing, so "clipboard bridge unavailable" is
  // logged only once.
  EXPECT_EQ(log.find("clipboard bridge unavailable", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace ovrin::server::testing
