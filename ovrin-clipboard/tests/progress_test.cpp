// The progress tracker on the virtual clock, with scripted transfers and, where the peer
// must see the abort, a real engine.

#include "ovrin-clipboard/progress.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ovrin-log/log.hpp>

#include "ovrin-clipboard/engine.hpp"
#include "ovrin-clipboard/receive.hpp"

namespace ovrin::clipboard {
namespace {

using namespace std::chrono_literals;
namespace state = transfer_state;
// Rates are in bytes per second, so 1 MiB/s compares as this value.
constexpr double MiB = 1048576.0;

// What the reporter saw, and when.
struct Seen {
  std::uint32_t id;
  TransferProgress report;
  async::Clock::Duration at;  // since the test's start
};

// How a scripted transfer ends.
enum class End { Completed, PeerAborted, PeerGone, ConsumerLeft };

// Maps how a script ends to the result its transfer returns; a consumer that left is an io error
// around chunk_receiver_gone.
TransferResult<void> result_of(End end) {
  switch (end) {
    case End::Completed: return {};
    case End::PeerAborted: return tl::unexpected(TransferError::peer_aborted());
    case End::PeerGone: return tl::unexpected(TransferError::peer_gone());
    case End::ConsumerLeft: return tl::unexpected(TransferError::io(chunk_receiver_gone()));
  }
  return {};
}

// A transfer that moves `bytes` every `step` from `offset` on (the rate doubles at
// `doubles_at`) and ends at `end_at` as `end` says.
struct Script {
  async::Clock::Duration offset = 0ms;
  async::Clock::Duration step = 1s;
  std::uint64_t bytes = 0;
  async::Clock::Duration doubles_at = async::Clock::Duration::max();
  async::Clock::Duration end_at = 1s;
  End end = End::Completed;
};

// Sets `dropped` when the transfer's coroutine frame is destroyed before the script reached its
// end. This tells a test that the tracker dropped the transfer instead of letting it finish.
struct DropProbe {
  std::shared_ptr<bool> dropped;
  bool ended = false;
  ~DropProbe() {
    if (!ended) *dropped = true;
  }
};

class ProgressTracking : public ::testing::Test {
 protected:
  ProgressTracking() : start_(clock_->now()) {}

  // The coroutine reads start_ when its body starts, not when it is built. A test that resets
  // start_ after tracking but before run() therefore moves the whole script with it.
  TrackedTransfer scripted(Script script) {
    return [this, script](ProgressCounter counter) -> asio::awaitable<TransferResult<void>> {
      DropProbe probe{dropped_};
      const auto begin = start_;
      auto next = begin + script.offset;
      // Steps fall at offset, offset + step, … while they are before end_at. For example, offset
      // 10 ms, step 1 s and end 1100 ms add bytes at 10 ms and 1010 ms. From doubles_at on, each
      // step adds twice the bytes.
      while (next < begin + script.end_at) {
        co_await clock_->sleep_until(next);
        counter.add(next - begin >= script.doubles_at ? 2 * script.bytes : script.bytes);
        next += script.step;
      }
      co_await clock_->sleep_until(begin + script.end_at);
      // This is set only after the last wait, so a transfer that runs to its end never marks
      // dropped.
      probe.ended = true;
      co_return result_of(script.end);
    };
  }

  // Calls `action` at `at` on the virtual clock.
  void at(async::Clock::Duration when, std::function<void()> action) {
    // Clock, time and action are coroutine parameters, not lambda captures, because the lambda
    // object is a temporary that is gone once the coroutine first suspends.
    async::spawn_local(io_.get_executor(), [](std::shared_ptr<async::VirtualClock> clock, async::Clock::TimePoint t,
                                       std::function<void()> a) -> asio::awaitable<void> {
      co_await clock->sleep_until(t);
      a();
    }(clock_, start_ + when, std::move(action)));
  }

  void run() { async::run_with_virtual_clock(io_, *clock_); }

  asio::io_context io_;
  std::shared_ptr<async::VirtualClock> clock_ = std::make_shared<async::VirtualClock>();
  async::Clock::TimePoint start_;
  std::vector<Seen> seen_;
  std::shared_ptr<bool> dropped_ = std::make_shared<bool>(false);
  // Each report is stored with its id and the virtual time since start_, which the tests compare
  // exactly.
  ProgressRegistryRef registry_ = new_progress_registry(
      io_.get_executor(), clock_,
      [this](std::uint32_t id, const TransferProgress& report) { seen_.push_back({id, report, clock_->now() - start_}); });
};

// The table shows the rules. A transfer that ends well inside its first second is never shown, a
// lost peer is shown at once, and an early peer abort or a departed consumer stays hidden. Once
// shown, a peer abort with no data counts as Cancelled, but one after data counts as Failed.
// Reports come at 1 s and then every 250 ms.
TEST_F(ProgressTracking, OnlyTransfersPastTheirFirstSecondOrFailuresAreReported) {
  struct Expected {
    TransferState state;
    async::Clock::Duration at;
  };
  struct Case {
    const char* name;
    Script script;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"done at 0.8 s", {.end_at = 800ms}, {}},
      {"done at 1.2 s", {.end_at = 1200ms}, {{state::Running{}, 1s}, {state::Done{}, 1200ms}}},
      {"failed at 0.1 s", {.end_at = 100ms, .end = End::PeerGone}, {{state::Failed{TransferError::peer_gone()}, 100ms}}},
      {"peer abort before data, hidden", {.end_at = 500ms, .end = End::PeerAborted}, {}},
      {"peer abort before data, shown",
       {.end_at = 1100ms, .end = End::PeerAborted},
       {{state::Running{}, 1s}, {state::Cancelled{}, 1100ms}}},
      {"peer abort after data",
       {.offset = 10ms, .bytes = 5, .end_at = 1100ms, .end = End::PeerAborted},
       {{state::Running{}, 1s}, {state::Failed{TransferError::peer_aborted()}, 1100ms}}},
      {"consumer left, hidden", {.end_at = 500ms, .end = End::ConsumerLeft}, {}},
      {"consumer left, shown",
       {.offset = 10ms, .bytes = 5, .end_at = 1300ms, .end = End::ConsumerLeft},
       {{state::Running{}, 1s}, {state::Running{}, 1250ms}, {state::Cancelled{}, 1300ms}}},
  };
  // Debug level for the progress logger lets the 'paste given up' line reach the captured stderr.
  log::init(*log::parse_filter("ovrin_transport::clipboard::progress=debug"), false);
  for (const auto& c : cases) {
    const std::uint32_t id = track_transfer_progress(registry_, "photos", 100, scripted(c.script));
    // Times are measured from after tracking, so each case starts at zero although the virtual
    // clock keeps running across cases.
    start_ = clock_->now();
    ::testing::internal::CaptureStderr();
    run();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const bool given_up = c.script.end == End::ConsumerLeft;
    EXPECT_EQ(log.find(fmt::format("paste given up id={} error=\"io: chunk receiver gone\"", id)) != std::string::npos,
              given_up)
        << c.name << ": " << log;
    ASSERT_EQ(seen_.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i].id, id) << c.name;
      EXPECT_EQ(seen_[i].report.state, c.expected[i].state) << c.name << " report " << i;
      EXPECT_EQ(seen_[i].at, c.expected[i].at) << c.name << " report " << i;
      EXPECT_EQ(seen_[i].report.label, "photos");
      EXPECT_EQ(seen_[i].report.total, 100u);
    }
    if (!seen_.empty() && !std::holds_alternative<state::Running>(seen_.back().report.state)) {
      EXPECT_EQ(seen_.back().report.rate, 0.0) << c.name;
    }
    EXPECT_EQ(registry_->size(), 0u) << c.name;
    seen_.clear();
  }
}

// Steps at 31.25 ms + k·62.5 ms give 16 steps of 64 KiB per second, so at 1 s done is 16 · 65536 =
// 1048576 and the first rate is that sample itself. Ticks up to 2 s still sample 1 MiB/s. Each
// later tick closes 30 percent of the gap to 2 MiB/s, so at 2.25 s the rate is 2 MiB - 0.7 MiB,
// then 2 MiB - 0.49 MiB, and so on.
TEST_F(ProgressTracking, TheRateStartsAtTheFirstSampleAndMovesAThirdOfTheGapPerTick) {
  // 64 KiB every 1/16 s (1 MiB/s), doubling at 2 s; the steps fall between the ticks.
  track_transfer_progress(registry_, "big", std::nullopt,
                          scripted({.offset = 31250us, .step = 62500us, .bytes = 65536, .doubles_at = 2s,
                                    .end_at = 4100ms}));
  run();
  ASSERT_GE(seen_.size(), 13u);
  EXPECT_EQ(seen_[0].at, 1s);
  EXPECT_EQ(seen_[0].report.done, 1048576u);
  EXPECT_DOUBLE_EQ(seen_[0].report.rate, MiB);
  EXPECT_EQ(format_transfer_progress(seen_[0].report), "1.0 MiB, 1.0 MiB/s");
  // Ticks at 1.25 .. 2 s sample 1 MiB/s; from 2.25 s on the samples are 2 MiB/s.
  EXPECT_DOUBLE_EQ(seen_[4].report.rate, MiB);
  double gap = MiB;
  for (std::size_t i = 5; i < 13; ++i) {
    gap *= 0.7;
    EXPECT_NEAR(seen_[i].report.rate, 2 * MiB - gap, 1e-3) << "tick " << i;
  }
  EXPECT_EQ(seen_.back().report.state, TransferState(state::Done{}));
}

TEST_F(ProgressTracking, ALateTickDoesNotShiftTheSchedule) {
  track_transfer_progress(registry_, "photos", 100, scripted({.end_at = 2100ms}));
  // Something hogs the thread from 0.9 to 1.6 s: the ticks due meanwhile fire at once.
  at(900ms, [this] { clock_->advance_by(700ms); });
  run();
  std::vector<async::Clock::Duration> ticks;
  for (const auto& s : seen_) ticks.push_back(s.at);
  EXPECT_EQ(ticks, (std::vector<async::Clock::Duration>{1600ms, 1600ms, 1600ms, 1750ms, 2000ms, 2100ms}));
}

TEST_F(ProgressTracking, CancelOfAShownTransferReportsCancelledOnceAndDropsIt) {
  const std::uint32_t id =
      track_transfer_progress(registry_, "photos", 1000, scripted({.offset = 10ms, .step = 100ms, .bytes = 10, .end_at = 3s}));
  at(1600ms, [this, id] {
    cancel_transfer_progress(registry_, id);
    cancel_transfer_progress(registry_, id);  // no longer tracked
    cancel_transfer_progress(registry_, id + 7);
  });
  run();
  ASSERT_EQ(seen_.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen_[i].report.state, TransferState(state::Running{}));
  EXPECT_EQ(seen_[3].report, (TransferProgress{1000, "photos", state::Cancelled{}, 160, 0.0}));
  EXPECT_EQ(seen_[3].at, 1600ms);
  // DropProbe shows that the transfer's coroutine was destroyed before it ended.
  EXPECT_TRUE(*dropped_);
  EXPECT_EQ(registry_->size(), 0u);
}

// A transfer cancelled before it was ever shown produces no report. The engine still sends an
// Abort for the request it made, and its receiving table is left empty.
TEST_F(ProgressTracking, CancelInTheFirstSecondAbortsTheTransferTowardsThePeerSilently) {
  auto channel = new_clipboard_channel(io_.get_executor());
  EngineRef engine = new_clipboard_engine(channel.sender, 1, io_.get_executor(), clock_);
  // A paste that asked the peer and waits for a chunk that never comes.
  const std::uint32_t id = track_transfer_progress(
      registry_, mime_label("text/plain"), std::nullopt, [&](ProgressCounter) -> asio::awaitable<TransferResult<void>> {
        // The registration's id is what the request carries and what the Abort must name.
        Registration transfer = register_receiving_transfer(engine, MAX_MIME_TRANSFER_BYTES);
        // Named, not a temporary inside co_await: GCC 12 relocates such temporaries bytewise.
        OutgoingItem request{proto::ClipboardRequest{transfer.id, 5, proto::ClipboardItem::Mime{"text/plain"}}, {}};
        co_await engine->outgoing.send(std::move(request));
        co_await transfer.items.recv();
        co_return tl::unexpected(TransferError::peer_gone());
      });
  at(500ms, [this, id] { cancel_transfer_progress(registry_, id); });
  run();
  EXPECT_TRUE(seen_.empty());
  std::vector<proto::ClipboardMsg> sent;
  while (auto item = channel.receiver.try_recv()) sent.push_back(item->msg);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<proto::ClipboardRequest>(sent[0]));
  const std::uint32_t transfer_id = std::get<proto::ClipboardRequest>(sent[0]).id;
  EXPECT_EQ(sent[1], proto::ClipboardMsg(proto::ClipboardAbort{transfer_id}));
  EXPECT_TRUE(engine->receiving.empty());
}

// The registry's last constructor argument is the first id handed out. After 4294967295, the
// largest uint32, ids start again at 1, skipping 0. run() is never called, so all three stay
// registered.
TEST(ProgressIds, RunToTheLargestThenStartOverAtOne) {
  asio::io_context io;
  auto registry = std::make_shared<ProgressRegistry>(io.get_executor(), std::make_shared<async::VirtualClock>(),
                                                     [](std::uint32_t, const TransferProgress&) {}, 4294967294u);
  auto nothing = [](ProgressCounter) -> asio::awaitable<TransferResult<void>> { co_return TransferResult<void>{}; };
  EXPECT_EQ(track_transfer_progress(registry, "a", std::nullopt, nothing), 4294967294u);
  EXPECT_EQ(track_transfer_progress(registry, "b", std::nullopt, nothing), 4294967295u);
  EXPECT_EQ(track_transfer_progress(registry, "c", std::nullopt, nothing), 1u);
  EXPECT_EQ(registry->size(), 3u);
}

}  // namespace
}  // namespace ovrin::clipboard
