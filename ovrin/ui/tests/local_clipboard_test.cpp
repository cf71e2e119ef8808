// The local selection on a real display with xclip as the other application: what a copy
// offers to the sessions, and how the server's reads of it are served or refused.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include <ovrin-clipboard/mime.hpp>

#include "clipboard_desktop.hpp"
#include "clipboard_read.hpp"
#include "clipboard_watch.hpp"
#include "remote_clipboard.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;
using LocalOffer = net::UiCommand::LocalOffer;
using Withdrawn = net::UiCommand::LocalOfferWithdrawn;

// What the display calls xclip's default target.
const std::string kUtf8Text = "text/plain;charset=utf-8";

bool has_text_type(const LocalOffer& offer) {
  return std::any_of(offer.mime_types.begin(), offer.mime_types.end(), clipboard::is_text_type);
}

// What a read of the local selection delivered: its bytes, or the error it ended with.
struct ReadResult {
  std::string data;
  std::optional<std::string> error;
  bool abandoned = false;
};

class ClientClipboardLocal : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    watcher = watch(clipboard::build_file_offer);
  }
  void TearDown() override {
    watcher.reset();
    WindowTest::TearDown();
  }

  // Tab one is shown (unless `shown` says otherwise), tab two is not; both have a live
  // session.
  ClipboardWatcherPtr watch(FileWalker walker) {
    return watch_display_clipboard([this] { return std::vector{*one.sender, *two.sender}; },
                                   [this] { return std::vector{*shown->sender}; }, std::move(walker));
  }

  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  void copy(const std::string& content, const std::string& type = "UTF8_STRING") {
    copied_at = watcher->generation;
    xclip_copy(write("copied", content), type);
  }

  // The active session's offer of the clipboard as it is now, once the clipboard lists
  // `mime` (the display announces a new owner's types a moment after the owner changed).
  std::optional<LocalOffer> settled_offer(const std::string& mime = kUtf8Text) {
    std::optional<LocalOffer> found;
    spin_until([&] {
      if (watcher->generation == copied_at || !has_mime_type(clipboard_mime_types(watcher->clipboard), mime)) {
        return false;
      }
      for (const auto& offer : one.all<LocalOffer>()) {
        if (offer.offer_generation == watcher->generation) found = offer;
      }
      return found.has_value();
    });
    return found;
  }

  ReadResult read(const std::string& type, std::uint64_t token, bool active = true) {
    auto channel = std::make_shared<net::ChunkChannel>();
    auto sink = std::make_shared<net::ClipboardChunkSink>(channel, net::ClipboardChunkSink::End::Producer);
    read_local_selection(watcher, active, net::UiEvent::LocalRequest{type, std::move(sink), token});
    ReadResult result;
    EXPECT_TRUE(spin_until([&] {
      while (auto item = channel->try_pop()) {
        if (*item) {
          result.data.append(reinterpret_cast<const char*>((*item)->data()), (*item)->size());
        } else {
          result.error = item->error().text();
        }
      }
      return channel->ended();
    })) << "the read never ended";
    result.abandoned = channel->abandoned();
    return result;
  }

  SessionEnd one, two;
  SessionEnd* shown = &one;
  ClipboardWatcherPtr watcher;
  std::uint64_t copied_at = 0;
};

TEST_F(ClientClipboardLocal, ACopyWithdrawsEverywhereAndIsOfferedToTheShownTabOnly) {
  copy("hello from xclip");
  const auto offer = settled_offer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(has_text_type(*offer));
  EXPECT_TRUE(offer->files.empty());
  EXPECT_FALSE(one.all<Withdrawn>().empty());
  EXPECT_FALSE(two.all<Withdrawn>().empty());
  EXPECT_TRUE(two.all<LocalOffer>().empty()) << "a tab not shown got the offer";

  const auto served = read("text/plain", offer->offer_generation);
  EXPECT_EQ(served.error, std::nullopt);
  EXPECT_FALSE(served.abandoned);
  EXPECT_EQ(served.data, "hello from xclip");
}

TEST_F(ClientClipboardLocal, ReadsOfAnotherSelectionOrTabOrTypeAreRefused) {
  copy("text");
  const auto offer = settled_offer();
  ASSERT_TRUE(offer);
  struct Case {
    std::string type;
    std::uint64_t token;
    bool active;
    std::string error;
  };
  const auto now = offer->offer_generation;
  for (const auto& c : std::vector<Case>{{"text/plain", now - 1, true, "clipboard offer was withdrawn"},
                                         {"text/plain", now, false, "clipboard offer was withdrawn"},
                                         {"image/png", now, true, "clipboard has no image/png"}}) {
    const auto served = read(c.type, c.token, c.active);
    EXPECT_EQ(served.error, c.error) << c.type << " " << c.token << " " << c.active;
    EXPECT_TRUE(served.data.empty());
  }
}

TEST_F(ClientClipboardLocal, TheServersOwnOfferIsNeitherOfferedNorReadBack) {
  net::UiEvent::RemoteOffer remote{{"text/plain;charset=utf-8", "text/plain"}, {}, 5};
  publish_remote_offer(watcher->clipboard, *one.sender, remote);
  EXPECT_TRUE(holds_remote_clipboard(watcher->clipboard));
  ASSERT_TRUE(spin_until([&] { return !one.all<Withdrawn>().empty() && !two.all<Withdrawn>().empty(); }));
  spin_for(300ms);
  EXPECT_TRUE(one.all<LocalOffer>().empty()) << "the server's own offer went back to it";
  EXPECT_EQ(read("text/plain", watcher->generation).error, "clipboard holds the server's offer");

  const auto targets = run_spinning({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  EXPECT_NE(targets.out.find("text/plain"), std::string::npos) << targets.out;

  // An offer with nothing to announce takes the window's provider off the clipboard...
  publish_remote_offer(watcher->clipboard, *one.sender, {{}, {}, 6});
  EXPECT_FALSE(holds_remote_clipboard(watcher->clipboard));
  // ...but leaves another application's selection alone.
  copy("theirs");
  ASSERT_TRUE(settled_offer());
  publish_remote_offer(watcher->clipboard, *one.sender, {{}, {}, 7});
  EXPECT_EQ(run_spinning({"xclip", "-o", "-selection", "clipboard"}).out, "theirs");
}

// A uri-list naming one file, padded with a comment to exactly `size` bytes.
std::string uri_list_of_size(const std::filesystem::path& file, std::size_t size) {
  const auto line = "file://" + file.string() + "\r\n";
  return line + "#" + std::string(size - line.size() - 2, 'x') + "\n";
}

TEST_F(ClientClipboardLocal, AFileListIsOfferedUpToOneMebibyte) {
  const auto file = write("offered.txt", "contents");
  // Exactly the limit, owned through a second connection to the display: xclip's way of
  // sending a large selection sometimes never signals its end on this display.
  static GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  ASSERT_NE(other, nullptr);
  const auto list = uri_list_of_size(file, 1048576);
  auto* selection = gdk_content_provider_new_for_bytes("text/uri-list", g_bytes_new(list.data(), list.size()));
  copied_at = watcher->generation;
  ASSERT_TRUE(gdk_clipboard_set_content(gdk_display_get_clipboard(other), selection));
  g_object_unref(selection);
  auto offer = settled_offer("text/uri-list");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->local_paths, std::vector<std::string>{file.string()});
  ASSERT_EQ(offer->files.size(), 1U);
  EXPECT_EQ(offer->files[0].path, "offered.txt");
  EXPECT_TRUE(offer->mime_types.empty()) << "file-list types travel as files";

  copy(uri_list_of_size(file, 2 << 20), "text/uri-list");
  offer = settled_offer("text/uri-list");
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->files.empty()) << "a list over the limit was offered";
}

TEST_F(ClientClipboardLocal, ACopyDuringALongFileWalkSendsOnlyTheNewerOffer) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> walks{0};
  watcher = watch([&, released](const std::vector<std::string>& paths) {
    ++walks;
    released.wait();
    return clipboard::build_file_offer(paths);
  });
  const auto file = write("slow.txt", "contents");
  copy("file://" + file.string() + "\n", "text/uri-list");
  ASSERT_TRUE(spin_until([&] { return walks > 0; }));
  copy("newer text");
  ASSERT_TRUE(settled_offer());
  release.set_value();
  spin_for(500ms);
  for (const auto& o : one.all<LocalOffer>()) EXPECT_TRUE(o.files.empty()) << "the stale file offer went out";
  EXPECT_TRUE(has_text_type(one.all<LocalOffer>().back()));
}

TEST_F(ClientClipboardLocal, AReadStopsWhenTheSessionClosesItsEnd) {
  copy(std::string(8 << 20, 'z'));
  const auto offer = settled_offer();
  ASSERT_TRUE(offer);
  auto channel = std::make_shared<net::ChunkChannel>();
  auto sink = std::make_shared<net::ClipboardChunkSink>(channel, net::ClipboardChunkSink::End::Producer);
  const std::weak_ptr<net::ClipboardChunkSink> held = sink;
  read_local_selection(watcher, true, {"text/plain", std::move(sink), offer->offer_generation});
  ASSERT_TRUE(spin_until([&] { return channel->try_pop().has_value(); }));
  channel->close_consumer();
  EXPECT_TRUE(spin_until([&] { return held.expired(); })) << "the read went on after its sink closed";
}

TEST_F(ClientClipboardLocal, ShowingAnotherTabOffersItTheLocalSelectionButNotTheServersOwn) {
  copy("local text");
  ASSERT_TRUE(settled_offer());
  shown = &two;
  reoffer_local_selection(watcher);
  const auto generation = watcher->generation;
  ASSERT_TRUE(spin_until([&] {
    const auto offers = two.all<LocalOffer>();
    return !offers.empty() && offers.back().offer_generation == generation;
  }));
  EXPECT_TRUE(has_text_type(two.all<LocalOffer>().back()));

  publish_remote_offer(watcher->clipboard, *two.sender, {{"text/plain"}, {}, 3});
  ASSERT_TRUE(spin_until([&] { return watcher->generation > generation; }));
  const auto offers_before = two.all<LocalOffer>().size();
  shown = &one;
  reoffer_local_selection(watcher);
  spin_for(300ms);
  EXPECT_EQ(two.all<LocalOffer>().size(), offers_before);
  for (const auto& o : one.all<LocalOffer>()) {
    EXPECT_LT(o.offer_generation, generation) << "the server's own offer went to the newly shown tab";
  }
}

// The display server hides target names without a slash from the toolkit, so the other
// application here is a provider of this process. Last of the file: reads from another
// application in the same process after it may stall on this display.
TEST_F(ClientClipboardLocal, ASensitiveSelectionIsOfferedEmptyAndNeverRead) {
  GdkContentProvider* parts[] = {
      gdk_content_provider_new_for_bytes(std::string(SENSITIVE_MIME).c_str(), g_bytes_new_static("secret", 6)),
      gdk_content_provider_new_for_bytes(kUtf8Text.c_str(), g_bytes_new_static("hunter2", 7))};
  auto* selection = gdk_content_provider_new_union(parts, 2);
  copied_at = watcher->generation;
  ASSERT_TRUE(gdk_clipboard_set_content(watcher->clipboard, selection));
  g_object_unref(selection);
  const auto offer = settled_offer(std::string(SENSITIVE_MIME));
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->mime_types.empty());
  EXPECT_TRUE(offer->files.empty());
  EXPECT_EQ(read("text/plain", offer->offer_generation).error, "clipboard selection is marked sensitive");
  gdk_clipboard_set_content(watcher->clipboard, nullptr);
}

}  // namespace
}  // namespace ovrin::ui::testing
