// One engine alone: ids, refusals of chunks and acknowledgements, aborts from either
// side, and the serve loop's window, on a virtual clock.

#include <gtest/gtest.h>

#include "clipboard_support.hpp"
#include "ovrin-clipboard/files.hpp"
#include "ovrin-clipboard/receive.hpp"
#include "ovrin-clipboard/serve.hpp"

namespace ovrin::clipboard {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::ClipboardMsg;
using Strings = std::vector<std::string>;

// Wraps one engine built on a fresh channel. The engine keeps the sending half, and the test keeps
// the receiving half so that drain() can read back every message the engine queued, as text from
// describe().
struct Engine {
  explicit Engine(Runtime& rt, std::uint32_t side) {
    auto channel = new_clipboard_channel(rt.executor());
    engine = new_clipboard_engine(std::move(channel.sender), side, rt.executor(), rt.clock);
    outgoing = std::make_unique<async::BoundedReceiver<OutgoingItem>>(std::move(channel.receiver));
  }

  // What the engine sent since the last call.
  Strings drain() {
    Strings out;
    while (auto item = outgoing->try_recv()) out.push_back(describe(item->msg));
    return out;
  }

  std::optional<ClipboardMsg> handle(ClipboardMsg msg, std::size_t payload_len = 0) {
    // Builds a payload of payload_len 'x' bytes, so a case can declare one length in the Data
    // header and deliver a different number of bytes. The refusal cases below expect an empty
    // optional here.
    return handle_clipboard_message(engine, std::move(msg), bytes_of(std::string(payload_len, 'x')));
  }

  EngineRef engine;
  std::unique_ptr<async::BoundedReceiver<OutgoingItem>> outgoing;
};

// Shorthand for a Data header: transfer id, byte offset, declared length, and whether this is the
// final chunk.
ClipboardMsg data(std::uint32_t id, std::uint64_t offset, std::uint32_t len, bool done = false) {
  return ClipboardMsg::Data{id, offset, len, done};
}

// Side 0 is given odd ids (1, 3, ...) and side 1 even ids. After next_id is pushed to the top of
// the 32-bit range, the second id wraps to the side's smallest id. For the server, 4294967294 + 2
// wraps to 0, which is skipped, so the result is 2.
TEST(ClipboardEngine, IdsKeepTheirSideParityAndWrapPastZero) {
  Runtime rt;
  Engine client(rt, 0);
  Engine server(rt, 1);
  EXPECT_EQ(register_receiving_transfer(client.engine, std::nullopt).id, 1u);
  EXPECT_EQ(register_receiving_transfer(client.engine, std::nullopt).id, 3u);
  EXPECT_EQ(register_receiving_transfer(server.engine, std::nullopt).id, 2u);
  // Only the id after the wrap is checked. The first id is printed to help diagnose a failure.
  client.engine->next_id = 4294967295u;
  server.engine->next_id = 4294967294u;
  for (auto* e : {&client, &server}) {
    auto first = register_receiving_transfer(e->engine, std::nullopt);
    auto second = register_receiving_transfer(e->engine, std::nullopt);
    EXPECT_EQ(second.id, e == &client ? 1u : 2u) << first.id;
    // Both guards are finished so that they send no Abort when they are dropped. The guard test
    // further down shows that an armed guard does send one.
    finish_transfer(std::move(first.guard));
    finish_transfer(std::move(second.guard));
  }
}

// A Request whose id has the receiving side's own parity (odd at side 0, even at side 1) gets an
// Abort and a log line instead of being handled. Id 0 counts as even, so side 0 accepts it.
TEST(ClipboardEngine, RequestsOfOurOwnParityAreRefusedWithAnAbort) {
  struct Case {
    std::uint32_t side;
    std::uint32_t id;
    bool refused;
  };
  const Case cases[] = {{0, 7, true}, {1, 4, true}, {0, 0, false}, {0, 8, false}, {1, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " id " << c.id);
    Runtime rt;
    Engine e(rt, c.side);
    std::optional<ClipboardMsg> left;
    const auto log = capture_log([&] {
      left = e.handle(ClipboardMsg::Request{c.id, 1, proto::ClipboardItem::Mime{"text/plain"}});
      // Lets the queued Abort reach the outgoing channel before drain() reads it.
      rt.run();
    });
    EXPECT_EQ(left.has_value(), !c.refused);
    EXPECT_EQ(e.drain(), c.refused ? Strings{"Abort " + std::to_string(c.id)} : Strings{});
    EXPECT_EQ(log.find("clipboard request with our own id parity refused id=" + std::to_string(c.id)) != std::string::npos,
              c.refused)
        << log;
  }
}

// Each case feeds chunks into receiving transfer 1. The engine must log the error, send Abort 1,
// drop the transfer and close its item queue, and then silently ignore a later chunk for the same
// id.
TEST(ClipboardEngine, RefusedChunksFailTheTransferAndAbortItTowardsThePeer) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<std::pair<ClipboardMsg, std::size_t>> chunks;  // message and payload length
    std::string error;
  };
  // The error text of the mime-limit case states this bound as 33554432 bytes.
  const auto mib32 = MAX_MIME_TRANSFER_BYTES;
  // In each pair, the first element is the claimed header and the second is the number of bytes
  // that actually arrive. The "too large, short" case shows that a short payload is reported
  // before the per-chunk size cap.
  const Case cases[] = {
      {"short payload", 100, {{data(1, 0, 100), 90}}, "chunk at offset 90, expected 100"},
      {"after final", std::nullopt, {{data(1, 0, 5, true), 5}, {data(1, 5, 5), 5}}, "chunk after the final one"},
      {"gap", std::nullopt, {{data(1, 0, 5), 5}, {data(1, 6, 5), 5}}, "chunk at offset 6, expected 5"},
      {"too large", std::nullopt, {{data(1, 0, 262145), 262145}}, "chunk of 262145 bytes exceeds 262144"},
      {"too large, short", std::nullopt, {{data(1, 0, 262145), 3}}, "chunk at offset 3, expected 262145"},
      {"over the mime limit", mib32, {{data(1, mib32 - 10, 11), 11}}, "transfer exceeds the 33554432 byte limit"},
      {"seventh unconsumed chunk",
       std::nullopt,
       {{data(1, 0, 1), 1}, {data(1, 1, 1), 1}, {data(1, 2, 1), 1}, {data(1, 3, 1), 1}, {data(1, 4, 1), 1},
        {data(1, 5, 1), 1}, {data(1, 6, 1), 1}},
       "more than 4 chunks in flight"},
      {"offset overflow", std::nullopt, {{data(1, ~std::uint64_t{0}, 10), 20}}, "chunk at offset 18446744073709551615, expected 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Engine e(rt, 0);
    auto transfer = register_receiving_transfer(e.engine, c.limit);
    // Starts the limit case 10 bytes below the cap instead of sending 32 MiB first. An 11-byte
    // chunk then ends at mib32 - 10 + 11 = mib32 + 1.
    if (std::string(c.name) == "over the mime limit") e.engine->receiving.at(1).next_offset = mib32 - 10;
    const auto log = capture_log([&] {
      // No refused chunk produces a reply.
      for (const auto& [msg, len] : c.chunks) EXPECT_FALSE(e.handle(msg, len));
      rt.run();
    });
    EXPECT_NE(log.find("clipboard chunk rejected id=1 error=\"" + c.error + "\""), std::string::npos) << log;
    EXPECT_EQ(e.drain(), Strings{"Abort 1"});
    EXPECT_FALSE(e.engine->receiving.contains(1));
    // The receive loop sees the accepted chunks, then the refusal (when there was room).
    std::optional<TransferError> failure;
    // Reads everything the transfer queued and keeps only the last TransferError. That error can
    // be absent when the queue had no room for it.
    while (auto item = transfer.items.try_recv()) {
      if (auto* f = std::get_if<TransferError>(&*item)) failure = *f;
    }
    if (failure) {
      EXPECT_EQ(failure->text(), c.error);
    }
    // Shows that the engine released its end of the transfer's queue.
    EXPECT_TRUE(transfer.items.senders_gone()) << "the queue is closed";
    finish_transfer(std::move(transfer.guard));
    // Id 1 was removed, so a chunk for it gets neither a reply nor an Abort.
    EXPECT_EQ(e.handle(data(1, 0, 1), 1), std::nullopt);
    rt.run();
    EXPECT_TRUE(e.drain().empty()) << "a late chunk is dropped silently";
  }
}

// Covers four cases: a peer's abort of a transfer we receive, a peer's abort of one we serve,
// abort_all_transfers, and dropping a guard.
TEST(ClipboardEngine, AbortsFromEitherSideAndTheGuard) {
  Runtime rt;
  Engine e(rt, 1);
  // A transfer we receive: the peer's abort fails it without a reply.
  auto received = register_receiving_transfer(e.engine, std::nullopt);
  EXPECT_FALSE(e.handle(ClipboardMsg::Abort{received.id}));
  auto item = received.items.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<TransferError>(*item));
  EXPECT_EQ(std::get<TransferError>(*item).kind(), TransferError::Kind::PeerAborted);
  // A transfer we serve: the peer's abort cancels the loop, nothing goes back.
  auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 1);
  // Nothing is ever sent on tx, so the serve loop waits on its source. The final check that tx is
  // closed shows that the cancelled loop dropped its receiver.
  start_serving(e.engine, 5, ChunkSource(std::move(rx)));
  rt.settle();
  EXPECT_TRUE(e.handle(ClipboardMsg::Abort{5}) == std::nullopt);
  rt.settle();
  EXPECT_TRUE(e.engine->serving.empty());
  EXPECT_TRUE(e.drain().empty());
  // abort_all_transfers ends what we serve and leaves our own pastes running.
  start_serving(e.engine, 7, open_offered_file("/proc/self/status").value());
  auto own = register_receiving_transfer(e.engine, std::nullopt);
  // Ends served id 7 with an Abort toward the peer. The receiving transfer own.id stays
  // registered.
  abort_all_transfers(*e.engine);
  rt.settle();
  EXPECT_TRUE(e.engine->serving.empty());
  EXPECT_TRUE(e.engine->receiving.contains(own.id));
  EXPECT_EQ(e.drain(), Strings{"Abort 7"});
  // Dropping an armed guard aborts; a finished one does not.
  { auto dropped = std::move(own); }
  auto finished = register_receiving_transfer(e.engine, std::nullopt);
  finish_transfer(std::move(finished.guard));
  rt.settle();
  // Only the dropped guard's transfer is aborted. The finished guard sends nothing.
  EXPECT_EQ(e.drain(), Strings{"Abort " + std::to_string(own.id)});
  EXPECT_TRUE(tx.is_closed());
}

// Serving 2 MiB from a file: four chunks go, then one per acknowledged chunk.
struct ClipboardServeWindow : ::testing::Test {
  void SetUp() override {
    // 2 << 20 is 2097152 bytes, which is eight chunks of 262144. These tests never reach the end
    // of the file.
    write_file(dir.path() / "big", pattern_bytes(2 << 20));
    write_file(dir.path() / "small", "hello");
  }
  void serve(std::uint32_t id, const char* name) {
    start_serving(e.engine, id, open_offered_file((dir.path() / name).string()).value());
  }
  // Lets every task run until it waits, then moves time by `step`.
  Strings settle(std::chrono::seconds step = 1s) {
    rt.settle();
    rt.clock->advance_by(step);
    rt.settle();
    return e.drain();
  }

  TempDir dir;
  Runtime rt;
  Engine e{rt, 0};
};

// The first four chunks cover bytes 0 to 1048576. An Ack of 262144 frees one slot, so the chunk at
// 1048576 goes. An Ack of 100 is below what was already acknowledged, so nothing moves. Thirty
// seconds without progress then end the serve with Abort 2.
TEST_F(ClipboardServeWindow, FourChunksInFlightAndEachAckReleasesOne) {
  serve(2, "big");
  EXPECT_EQ(settle(), (Strings{"Data 2 0+262144", "Data 2 262144+262144", "Data 2 524288+262144", "Data 2 786432+262144"}));
  e.handle(ClipboardMsg::Ack{2, 262144});
  EXPECT_EQ(settle(), Strings{"Data 2 1048576+262144"});
  e.handle(ClipboardMsg::Ack{2, 100});  // nothing new acknowledged
  EXPECT_TRUE(settle().empty());
  const auto log = capture_log([&] { EXPECT_EQ(settle(30s), Strings{"Abort 2"}); });
  EXPECT_NE(log.find("clipboard serve failed id=2 error=\"no progress for 30 s\""), std::string::npos) << log;
  EXPECT_TRUE(e.engine->serving.empty());
}

// Four chunks put 1048576 bytes on the wire. An Ack of 1048577 is one byte beyond that, so the
// engine aborts and logs a bad ack. The cancelled loop logs no failure of its own.
TEST_F(ClipboardServeWindow, AnAckBeyondWhatWasSentAbortsTheTransfer) {
  serve(2, "big");
  settle();
  const auto log = capture_log([&] {
    e.handle(ClipboardMsg::Ack{2, 1048577});
    EXPECT_EQ(settle(), Strings{"Abort 2"});
  });
  EXPECT_NE(log.find("bad clipboard ack id=2 error=\"ack for 1048577 bytes that were not sent\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("serve failed"), std::string::npos) << "a cancelled loop says nothing";
}

// Starting id 2 again while its loop runs logs the reuse and sends from offset 0 again. The Ack of
// 524288 covers two chunks, so two more follow at 1048576 and 1310720.
TEST_F(ClipboardServeWindow, AReusedIdStopsTheOlderLoopAndServesFromZero) {
  serve(2, "big");
  settle();
  const auto log = capture_log([&] {
    serve(2, "big");
    EXPECT_EQ(settle(), (Strings{"Data 2 0+262144", "Data 2 262144+262144", "Data 2 524288+262144", "Data 2 786432+262144"}));
  });
  EXPECT_NE(log.find("clipboard request id reused while serving id=2"), std::string::npos) << log;
  e.handle(ClipboardMsg::Ack{2, 524288});
  EXPECT_EQ(settle(), (Strings{"Data 2 1048576+262144", "Data 2 1310720+262144"})) << "the new loop gets the acks";
  ASSERT_TRUE(e.engine->serving.contains(2));

  // A loop that ends on its own leaves a newer loop's entry alone.
  serve(4, "small");
  // The 5-byte file yields one chunk of 5 bytes and then an empty final chunk. Only the second
  // loop's output appears.
  serve(4, "small");
  EXPECT_EQ(settle(), (Strings{"Data 4 0+5", "Data 4 5+0 done"}));
  EXPECT_FALSE(e.engine->serving.contains(4));
}

// Transfers served and requests whose source is still opening share one bound: past it a
// request is refused, and each that ends makes room for one more.
TEST(ClipboardEngine, RequestsPastTheServingBoundAreRefused) {
  // Even ids 2 through 2 * MAX_SERVING_TRANSFERS fill every slot, and the log gives the bound as
  // 64. Ids divisible by 4 become live loops on sources that never yield. The others stay
  // reserved, like requests whose file is still opening.
  Runtime rt;
  Engine e(rt, 0);
  std::vector<ServingSlot> opening;
  std::vector<async::BoundedSender<StreamItem>> silent;  // sources that never yield
  for (std::uint32_t id = 2; id <= 2 * MAX_SERVING_TRANSFERS; id += 2) {
    auto slot = reserve_serving(e.engine, id);
    ASSERT_TRUE(slot) << id;
    if (id % 4 == 0) {
      auto [tx, rx] = async::make_bounded_channel<StreamItem>(rt.executor(), 1);
      start_serving(e.engine, id, ChunkSource(std::move(rx)));
      silent.push_back(std::move(tx));
    } else {
      opening.push_back(std::move(*slot));
    }
  }
  const auto log = capture_log([&] {
    // One request past the bound is refused, and Abort 1000 is queued.
    EXPECT_FALSE(reserve_serving(e.engine, 1000));
    rt.settle();
  });
  EXPECT_EQ(e.drain(), Strings{"Abort 1000"});
  EXPECT_NE(log.find("clipboard request refused: too many transfers served at once id=1000 limit=64"),
            std::string::npos)
      << log;
  // Dropping a reserved slot frees its place. 1002 takes it, and 1004 is refused again.
  opening.pop_back();  // an open that failed
  const auto next = reserve_serving(e.engine, 1002);
  EXPECT_TRUE(next);
  EXPECT_FALSE(reserve_serving(e.engine, 1004));
  // Ending a live loop frees another place, this time for 1006. drain() then shows the refusal's
  // Abort 1004 before Abort 4.
  abort_transfer(*e.engine, 4);  // a served transfer that ended
  EXPECT_TRUE(reserve_serving(e.engine, 1006));
  rt.settle();
  EXPECT_EQ(e.drain(), (Strings{"Abort 1004", "Abort 4"}));
}

}  // namespace
}  // namespace ovrin::clipboard
