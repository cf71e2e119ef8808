// The data-control clipboard thread against the stand-in compositor.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "hypr-input/clipboard.hpp"
#include "hypr-sim/sim_process.hpp"

namespace hypr::input {
namespace {

using hypr::sim::SimProcess;
using nlohmann::json;
using namespace std::chrono_literals;
using Types = std::vector<std::string>;

// What the callback heard: selections as their type lists, sends as "send MIME". An event
// is noted before `also` runs on it.
class Events {
 public:
  // Captures `this`, so Events must outlive the clipboard thread; each test declares it before
  // `clip`, which is thus destroyed first. The event is stored and waiters woken before `also`
  // runs, so a blocking `also` cannot hide it from wait().
  clipboard::ClipboardCallback callback(std::function<void(ClipboardEvent&)> also = {}) {
    return [this, also](ClipboardEvent event) {
      {
        std::lock_guard lock(mutex_);
        if (auto* selection = std::get_if<clipboard::event::Selection>(&event)) {
          seen_.push_back(selection->mime_types);
        } else {
          seen_.push_back({"send " + std::get<clipboard::event::Send>(event).mime});
        }
        changed_.notify_all();
      }
      if (also) also(event);
    };
  }
  // Waits (bounded) for at least n events and returns them all.
  std::vector<Types> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Gives up after 5s and returns what it has, so a missing event fails the caller's comparison
    // instead of hanging.
    changed_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Types> seen_;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Waits (bounded) for a record line of the stand-in.
std::vector<json> wait_record(const SimProcess& sim, std::string_view interface, std::string_view request,
                              std::size_t n = 1) {
  // Polls every 2ms for up to 5s and returns whatever was recorded, even if fewer than n.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto found = sim.requests(interface, request);
  while (found.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    found = sim.requests(interface, request);
  }
  return found;
}

// Holds the sim process and the environment from its client_env() for the whole test.
struct Fixture {
  SimProcess sim;
  hypr::sim::ScopedEnv env;

  static Fixture start() {
    auto sim = SimProcess::start();
    // Throws because ASSERT macros need a void function, which this factory is not.
    if (!sim) throw std::runtime_error(sim.error());
    auto env = sim->client_env();
    return Fixture{std::move(*sim), std::move(env)};
  }
  void control(std::string_view command) const {
    auto reply = sim.control(command);
    // An ASSERT here returns only from control(), not from the calling test.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->starts_with("ok")) << command << ": " << *reply;
  }
};

// Offers go out with the marker type appended, and replacing a source destroys the old one.
TEST(Clipboard, OffersCarryTheMarkerAndOurOwnSelectionIsSilent) {
  auto f = Fixture::start();
  Events events;
  auto clip = spawn_clipboard({}, events.callback());
  ASSERT_TRUE(clip) << clip.error().text();
  EXPECT_EQ(events.wait(1), (std::vector<Types>{{}}));  // nothing selected at start

  clip->offer_selection({"text/plain;charset=utf-8", "UTF8_STRING"});
  clip->offer_selection({"text/plain"});  // replaces the first source, which goes
  ASSERT_EQ(wait_record(f.sim, "ext_data_control_device_v1", "set_selection", 2).size(), 2u);
  // The first offer record belongs to the first source; its id picks out that source's offers.
  const auto first_source = f.sim.requests("ext_data_control_source_v1", "offer").front()["object"];
  std::vector<std::string> offered;
  for (const auto& r : f.sim.requests("ext_data_control_source_v1", "offer")) {
    if (r["object"] == first_source) offered.push_back(r["args"][0]);
  }
  // The marker type follows the caller's types.
  EXPECT_EQ(offered, (Types{"text/plain;charset=utf-8", "UTF8_STRING", "application/x-hypr-input-source"}));
  const auto destroyed = wait_record(f.sim, "ext_data_control_source_v1", "destroy");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0]["object"], first_source);

  // Our own selection echoed back gave nothing; the next foreign one comes in order.
  f.control("selection UTF8_STRING text/plain;charset=utf-8");
  // No entry appears for our own two selections, only the initial empty one and the foreign one.
  EXPECT_EQ(events.wait(2), (std::vector<Types>{{}, {"UTF8_STRING", "text/plain;charset=utf-8"}}));
}

// Before any selection reads fail; after one, each offered type is readable through a pipe.
TEST(Clipboard, ReadsTheForeignSelectionThroughAPipe) {
  auto f = Fixture::start();
  const auto data_path = f.sim.runtime_dir() / "clip.txt";
  const std::string text = "hello from elsewhere\n";
  std::ofstream(data_path) << text;
  Events events;
  auto clip = spawn_clipboard({}, events.callback());
  ASSERT_TRUE(clip) << clip.error().text();

  auto none = clip->read_selection("text/plain");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "input: no selection");

  // Makes the sim answer text/plain reads with the file's contents.
  f.control("receive-data text/plain " + data_path.string());
  f.control("selection text/plain UTF8_STRING");
  // The initial empty selection plus the new one.
  ASSERT_EQ(events.wait(2).size(), 2u);
  auto fd = clip->read_selection("text/plain");
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_EQ(read_all(fd->get()), text);
  auto empty = clip->read_selection("UTF8_STRING");  // offered, nothing configured
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(read_all(empty->get()), "");
  auto missing = clip->read_selection("image/png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "input: selection has no image/png");
}

TEST(Clipboard, PastesOfOurSelectionReachTheOwnerExceptTheMarker) {
  auto f = Fixture::start();
  Events events;
  // The owner writes "pasted MIME" and closes, so the pasting client sees end of file.
  auto clip = spawn_clipboard({}, events.callback([](ClipboardEvent& event) {
    if (auto* send = std::get_if<clipboard::event::Send>(&event)) {
      const std::string data = "pasted " + send->mime;
      EXPECT_EQ(write(send->fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      send->fd.reset();
    }
  }));
  ASSERT_TRUE(clip) << clip.error().text();
  clip->offer_selection({"UTF8_STRING"});
  ASSERT_EQ(wait_record(f.sim, "ext_data_control_device_v1", "set_selection").size(), 1u);
  auto own = clip->read_selection("UTF8_STRING");  // the echo has arrived by now
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "input: selection is our own");

  f.control("paste application/x-hypr-input-source");
  f.control("paste UTF8_STRING");
  const auto pasted = wait_record(f.sim, "hypr_sim_control", "pasted", 2);
  ASSERT_EQ(pasted.size(), 2u);
  // A paste of the marker type is closed without data and produces no Send event, as the events
  // check below shows.
  EXPECT_EQ(pasted[0]["args"], json::array({"application/x-hypr-input-source", ""}));  // closed unanswered
  EXPECT_EQ(pasted[1]["args"], json::array({"UTF8_STRING", "pasted UTF8_STRING"}));
  EXPECT_EQ(events.wait(2), (std::vector<Types>{{}, {"send UTF8_STRING"}}));

  // A pasting client that leaves early, and one that hands a regular file: the owner is
  // asked all the same.
  f.control("paste UTF8_STRING close-after=3");
  const auto cut = wait_record(f.sim, "hypr_sim_control", "pasted", 3);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2]["args"], json::array({"UTF8_STRING", "pas"}));
  f.control("paste UTF8_STRING target=file");
  // The fourth event is the Send for the file-target paste.
  EXPECT_EQ(events.wait(4).back(), Types{"send UTF8_STRING"});

  // Another client takes the selection: our source is cancelled and destroyed.
  f.control("selection text/plain");
  EXPECT_EQ(events.wait(5).back(), Types{"text/plain"});
  EXPECT_EQ(wait_record(f.sim, "ext_data_control_source_v1", "destroy").size(), 1u);
}

TEST(Clipboard, WithdrawingOurSelectionIsNotReportedButAForeignClearIs) {
  auto f = Fixture::start();
  Events events;
  auto clip = spawn_clipboard({}, events.callback());
  ASSERT_TRUE(clip) << clip.error().text();
  clip->offer_selection({});  // nothing of ours to withdraw: nothing happens
  clip->offer_selection({"text/plain"});
  clip->offer_selection({});
  // Two set_selection requests, the offer and the withdrawal; the empty offer with nothing of ours
  // sent none.
  ASSERT_EQ(wait_record(f.sim, "ext_data_control_device_v1", "set_selection", 2).size(), 2u);
  // The stand-in records each request as it handles it: the withdrawal's sync, the last
  // request, may still be on its way after its set_selection.
  const auto withdrawal_synced = [&] {
    const auto record = f.sim.record();
    const auto is = [](const json& e, std::string_view interface, std::string_view request) {
      return e.is_object() && e.value("interface", "") == interface && e.value("request", "") == request;
    };
    const auto withdrawn = std::find_if(record.rbegin(), record.rend(), [&](const json& e) {
      return is(e, "ext_data_control_device_v1", "set_selection");
    });
    return std::any_of(record.rbegin(), withdrawn, [&](const json& e) { return is(e, "wl_display", "sync"); });
  };
  // A generous deadline; the loop ends as soon as the sync is recorded.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!withdrawal_synced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(withdrawal_synced());
  // Two roundtrips of the set-up, and one sync for the one withdrawal.
  EXPECT_EQ(f.sim.requests("wl_display", "sync").size(), 3u);
  f.control("selection text/html");
  f.control("selection");
  // The foreign clear is reported as an empty type list, unlike our own withdrawal.
  EXPECT_EQ(events.wait(3), (std::vector<Types>{{}, {"text/html"}, {}}));
}

TEST(Clipboard, AReadTheBusyThreadDoesNotAnswerTimesOut) {
  auto f = Fixture::start();
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  Events events;
  // Blocks the clipboard thread inside the callback for up to 10s on any non-empty selection;
  // mutex and flag are declared before `clip`, so they outlive it.
  auto clip = spawn_clipboard({}, events.callback([&](ClipboardEvent& event) {
    auto* selection = std::get_if<clipboard::event::Selection>(&event);
    if (selection == nullptr || selection->mime_types.empty()) return;
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, 10s, [&] { return released; });
  }));
  ASSERT_TRUE(clip) << clip.error().text();
  ASSERT_EQ(events.wait(1).size(), 1u);
  f.control("selection text/plain");
  ASSERT_EQ(events.wait(2).size(), 2u);  // the thread is now stuck in the callback
  const auto started = std::chrono::steady_clock::now();
  auto read = clip->read_selection("text/plain");
  // The read blocks until its timeout before failing; the bound is checked with a little slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  {
    std::lock_guard lock(mutex);
    // Released before the asserts below, so an early return from a failing one does not leave the
    // callback waiting out its 10s.
    released = true;
  }
  released_cv.notify_all();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "input: clipboard read timed out");
  auto again = clip->read_selection("text/plain");  // answered once the thread is free
  EXPECT_TRUE(again) << again.error().text();
}

TEST(Clipboard, FinishedDeviceEndsTheThread) {
  auto f = Fixture::start();
  Events events;
  auto clip = spawn_clipboard({}, events.callback());
  ASSERT_TRUE(clip) << clip.error().text();
  ASSERT_EQ(events.wait(1).size(), 1u);  // the device exists
  f.control("finish-data-devices");
  // The thread ends asynchronously, so reads are retried until one reports ThreadGone or 5s pass.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Result<ovrin::fd::UniqueFd> read = clip->read_selection("text/plain");
  while (!read && read.error().kind != ErrorKind::ThreadGone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    read = clip->read_selection("text/plain");
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "input thread is gone");
  clip->offer_selection({"text/plain"});  // lost, quietly
}

TEST(Clipboard, SetUpFailsWithoutDataControl) {
  // The sim starts without the data-control global, so set-up must fail with an Input error naming
  // it.
  auto sim = SimProcess::start({"--without", "ext_data_control_manager_v1"});
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  auto clip = spawn_clipboard({}, [](ClipboardEvent) {});
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().kind, ErrorKind::Input);
  EXPECT_EQ(clip.error().text(), "input: compositor does not offer ext_data_control_manager_v1");
}

}  // namespace
}  // namespace hypr::input
