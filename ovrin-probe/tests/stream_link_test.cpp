// The end of a stream run: what the probe sent reaches the server, also when the server
// reads it only after the probe has finished.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <ovrin-transport/messages.hpp>

#include "stream_link.hpp"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
namespace transport = ovrin::transport;
using namespace std::chrono_literals;
using proto::ClientMsg;

// What the server's side of the connection read, and the error that ended its reading.
struct ServerSide {
  std::vector<ClientMsg> messages;
  std::string end;
};

asio::awaitable<void> record_until_end(transport::FrameReader& reader, ServerSide& out) {
  for (;;) {
    auto message = co_await transport::recv_frame<ClientMsg>(reader);
    if (!message) {
      out.end = message.error().text();
      co_return;
    }
    out.messages.push_back(std::move(*message));
  }
}

TEST(StreamLink, WhatWasSentReachesAServerThatReadsOnlyAfterTheRun) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io);
  acceptor.open(asio::ip::tcp::v4());
  // Connections take little at a time, so most of what the probe sends still waits in its
  // own kernel when the run ends.
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  std::atomic<bool> run_sent{false};
  ServerSide server;
  std::thread server_thread([&] {
    auto socket = acceptor.accept();
    // Left unread by the probe until it ends its run.
    asio::write(socket, asio::buffer(std::string(1000, 'x')));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!run_sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    auto halves = transport::split_tcp(std::move(socket));
    if (!halves) {
      server.end = halves.error().text();
      return;
    }
    transport::FrameReader reader(std::move(halves->read));
    asio::co_spawn(server_io, record_until_end(reader, server), asio::detached);
    server_io.run();
  });

  const std::string keymap(10000, 'k');
  auto ran = run_single_threaded([&]() -> asio::awaitable<ProbeResult<void>> {
    auto link = co_await connect_stream(address);
    if (!link) co_return tl::unexpected(link.error());
    // Named, not temporaries: GCC 12 can destroy a temporary of a full expression holding
    // co_await twice.
    const ClientMsg last_messages[] = {ClientMsg::Keymap{keymap}, ClientMsg::Goodbye{}};
    for (const auto& message : last_messages) {
      auto sent = co_await send_client_msg(link->writer, message);
      if (!sent) co_return sent;
    }
    run_sent = true;
    co_await close_stream(*link);
    co_return ProbeResult<void>();
  });
  run_sent = true;
  server_thread.join();

  ASSERT_TRUE(ran) << ran.error().full_text();
  ASSERT_EQ(server.messages.size(), 2U) << server.end;
  const auto* sent_keymap = std::get_if<ClientMsg::Keymap>(&server.messages[0]);
  ASSERT_NE(sent_keymap, nullptr);
  EXPECT_EQ(sent_keymap->keymap, keymap);
  EXPECT_TRUE(std::holds_alternative<ClientMsg::Goodbye>(server.messages[1]));
  EXPECT_EQ(server.end, "connection closed") << "the stream ends without a reset";
}

}  // namespace
}  // namespace ovrin::probe
