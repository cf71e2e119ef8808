// A tracked paste end to end: its progress becomes a notification of the stand-in
// service, and the notification's Cancel button aborts the paste towards the peer.

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <notification-service/service.hpp>
#include <ovrin-clipboard/engine.hpp>
#include <ovrin-clipboard/progress.hpp>

#include "ovrin-server-notify/notifier.hpp"

namespace ovrin::server::notify {
namespace {

using namespace std::chrono_literals;
using clipboard::OutgoingItem;

// Runs `work` on the session thread and waits for its result.
template <class F>
auto on(asio::io_context& io, F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

TEST(PasteNotifications, CancelInTheNotificationAbortsThePasteTowardsThePeer) {
  auto bus = ovrin::testing::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto service = ovrin::testing::NotificationService::start(*bus);
  ASSERT_TRUE(service) << service.error();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

  // The session thread: the registry, the engine and the paste live there.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread session([&io] { io.run(); });

  auto outgoing = clipboard::new_clipboard_channel(io.get_executor());
  clipboard::EngineRef engine;
  clipboard::ProgressRegistryRef registry;
  on(io, [&] {
    Notifier notifier = spawn_notifier(io.get_executor());
    engine = clipboard::new_clipboard_engine(outgoing.sender, 1, io.get_executor());
    registry = clipboard::new_progress_registry(io.get_executor(), async::steady_clock(),
                                                report_to(std::move(notifier.commands)));
    async::spawn_local(io.get_executor(), forward_cancels(std::move(notifier.cancels), registry));
    // A file-list paste whose first file never arrives.
    std::vector<proto::ClipboardFile> files{{"photos", 0, true}, {"photos/a.jpg", 4096, false}};
    auto [label, total] = clipboard::files_label(files);
    clipboard::track_transfer_progress(
        registry, label, total,
        [engine](clipboard::ProgressCounter) -> asio::awaitable<clipboard::TransferResult<void>> {
          clipboard::Registration file = clipboard::register_receiving_transfer(engine, 4096);
          OutgoingItem request{proto::ClipboardRequest{file.id, 1, proto::ClipboardItem::File{1}}, {}};
          co_await engine->outgoing.send(std::move(request));
          co_await file.items.recv();
          co_return tl::unexpected(clipboard::TransferError::peer_gone());
        });
    return 0;
  });

  auto capabilities = service->next_call();
  ASSERT_TRUE(capabilities);
  auto running = service->next_notify();  // one second after the start
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["summary"], "Pasting photos");
  EXPECT_EQ((*running)["body"], "0 B of 4.0 KiB");
  EXPECT_EQ((*running)["hints"]["value"]["value"], 0);
  const std::uint32_t id = (*running)["id"];

  ASSERT_TRUE(service->action_invoked(id, "cancel"));
  auto cancelled = service->next_notify();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["summary"], "Paste of photos cancelled");
  EXPECT_EQ((*cancelled)["body"], "");
  EXPECT_EQ((*cancelled)["replaces_id"], id);

  // The peer was asked for the file, then told the paste is off.
  auto first_two = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<proto::ClipboardMsg>> {
        std::vector<proto::ClipboardMsg> msgs;
        while (msgs.size() < 2) {
          auto item = co_await outgoing.receiver.recv();
          if (!item) break;
          msgs.push_back(item->msg);
        }
        co_return msgs;
      },
      asio::use_future);
  ASSERT_EQ(first_two.wait_for(10s), std::future_status::ready);
  const std::vector<proto::ClipboardMsg> sent = first_two.get();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<proto::ClipboardRequest>(sent[0]));
  const std::uint32_t transfer_id = std::get<proto::ClipboardRequest>(sent[0]).id;
  EXPECT_EQ(sent[1], proto::ClipboardMsg(proto::ClipboardAbort{transfer_id}));

  // Dropping the registry ends the notifier, and with it the cancel forwarding.
  on(io, [&] {
    registry.reset();
    engine.reset();
    return 0;
  });
  work.reset();
  session.join();  // returns once forward_cancels has ended
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace ovrin::server::notify
