// The session against the scripted server over TCP: the handshake, how every attempt
// ends, and what the client sends.

#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fake-server/fake_server.hpp>
#include <ovrin-log/log.hpp>
#include <ovrin-proto/describe.hpp>

#include "attempt.hpp"
#include "scripts.hpp"
#include "thread_start.hpp"

namespace ovrin::net::testing {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

// The recorded messages' type names in arrival order, so a whole sequence can be compared in one
// expectation.
std::vector<std::string> types(const std::vector<Recorded>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(type_name(r.msg));
  return out;
}

// A session given no keymap still sends Hello first: an empty keymap, H.264 only, at most
// 3840x2160, Single420 as the only chroma mode and lock-state as the one feature, plus a warning.
TEST(SessionHandshake, HelloOffersTheCpuTierAndWarnsWithoutAKeymap) {
  ovrin::log::init(*ovrin::log::parse_filter("ovrin::net=warn"), false);
  auto server = serve({kWaitHello, step::Stall{}});
  ::testing::internal::CaptureStderr();
  Attempt attempt(tcp(*server), std::nullopt);
  auto hello = server->wait_for("Hello");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hello);
  EXPECT_EQ(server->records().front().msg, hello->msg) << "Hello is the first message";
  ClientMsg::Hello expected{1, "",
                            proto::ClientCaps{{proto::VideoCodec::H264}, 3840, 2160, {proto::ChromaMode::Single420},
                                              {"lock-state"}}};
  EXPECT_EQ(hello->msg, ClientMsg{expected});
  EXPECT_NE(log.find("no local keymap yet; server will default to us"), std::string::npos) << log;
}

TEST(SessionHandshake, WaitsForAKeymapPublishedLater) {
  auto server = serve({kWaitHello, step::Stall{}});
  Attempt attempt(tcp(*server), std::nullopt);
  // Published once the session waits for it, well inside the session's one-second wait.
  for (int i = 0; i < 30000 && attempt.keymap().receivers_waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(attempt.keymap().receivers_waiting(), 1U) << "the session never waited for a keymap";
  attempt.keymap().publish("xkb_keymap { late };");
  auto hello = server->wait_for("Hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<ClientMsg::Hello>(hello->msg).keymap, "xkb_keymap { late };");
}

struct EndCase {
  std::string name;
  std::vector<Step> steps;
  std::string outcome;          // the terminal event as `describe` writes it
  bool connected_first = true;  // a Connected comes before it
};

// Lets gtest name a failing case by `name` instead of dumping the struct's bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEnds : public ::testing::TestWithParam<EndCase> {};

// Every ending must produce one terminal event and then a closed event channel, so nothing can
// arrive after it.
TEST_P(SessionEnds, WithExactlyOneLastEvent) {
  const auto& c = GetParam();
  auto server = serve(c.steps);
  Attempt attempt(tcp(*server));
  if (c.connected_first) {
    // If Connected never came, the failure shows the first event that did.
    ASSERT_TRUE(attempt.connected()) << (attempt.seen().empty() ? "" : describe(attempt.seen()[0]));
  }
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), c.outcome);
  EXPECT_TRUE(attempt.events_closed()) << "nothing follows the last event";
}

const ServerMsg::StreamConfig kConfig = ovrin::testing::stream_config(1920, 1080);

// The client speaks version 1, so a HelloAck of 0 or 2 is incompatible either way; error codes 1
// and 255 are Incompatible, 257 ends by the host, and 0 and 256 fall outside both and stay
// ConnectionFailed with their code. A StreamConfig or CursorShape before the handshake completes
// is refused, unknown message kinds are skipped in every phase, and a clipboard chunk of 262144
// bytes passes while 262145 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnds,
    ::testing::Values(
        EndCase{"ServerTooOld", {kWaitHello, send(ovrin::testing::hello_ack(0))},
                "Incompatible: Server version is too old", false},
        EndCase{"ClientTooOld", {kWaitHello, send(ovrin::testing::hello_ack(2))},
                "Incompatible: Client version is too old", false},
        EndCase{"Error1", {kWaitHello, send(ServerMsg::Error{1, "versions differ", {}})},
                "Incompatible: versions differ", false},
        EndCase{"Error255", {kWaitHello, send(ServerMsg::Error{255, "no", {}})}, "Incompatible: no", false},
        EndCase{"Error257", {kWaitHello, send(ServerMsg::Error{257, "bye", {}})}, "EndedByHost: bye", false},
        EndCase{"Error0", {kWaitHello, send(ServerMsg::Error{0, "odd", {}})},
                "ConnectionFailed: server error 0: odd", false},
        EndCase{"Error256", {kWaitHello, send(ServerMsg::Error{256, "broke", {}})},
                "ConnectionFailed: server error 256: broke", false},
        EndCase{"StreamConfigFirst", {kWaitHello, send(kConfig)},
                "ConnectionFailed: unexpected message before StreamConfig: " + proto::debug_text(ServerMsg{kConfig}),
                false},
        EndCase{"CursorBeforeStream", {kWaitHello, ack(), ovrin::testing::cursor_shape(1, 1, 4)},
                "ConnectionFailed: unexpected message before StreamConfig: " +
                    proto::debug_text(ServerMsg{ServerMsg::CursorShape{1, 1, 1, 0, 0, 4}}),
                false},
        EndCase{"ClosedAfterHelloAck", {kWaitHello, ack(), step::Close{}}, "ConnectionFailed: connection closed",
                false},
        EndCase{"ClosedWhileStreaming", {kWaitHello, ack(), config(), step::Close{}}, "Disconnected"},
        EndCase{"HalfClosedWhileStreaming", {kWaitHello, ack(), config(), step::HalfClose{}}, "Disconnected"},
        EndCase{"ErrorWhileStreaming", {kWaitHello, ack(), config(), send(ServerMsg::Error{257, "bye", {}})},
                "EndedByHost: bye"},
        EndCase{"UnknownKindsSkipped",
                {ovrin::testing::unknown_kind(), kWaitHello, ack(), ovrin::testing::unknown_kind(), config(),
                 ovrin::testing::unknown_kind(), step::Close{}},
                "Disconnected"},
        EndCase{"ClipboardChunkAtTheLimit",
                {kWaitHello, ack(), config(), ovrin::testing::clipboard_data(262144), step::Close{}}, "Disconnected"},
        EndCase{"ClipboardChunkOverTheLimit",
                {kWaitHello, ack(), config(), ovrin::testing::clipboard_data(262145)},
                "ConnectionFailed: clipboard chunk of 262145 bytes exceeds the limit"},
        EndCase{"CursorPayloadCutShort",
                {kWaitHello, ack(), config(),
                 step::Send{ServerMsg::CursorShape{1, 1, 1, 0, 0, 4}, {1, 2}}},
                "ConnectionFailed: read 4 payload bytes, but the frame has 2 left"}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return param.param.name; });

// One Ping before HelloAck and one while streaming: both must be answered with the server's own
// value, and the client sends nothing else meanwhile.
TEST(SessionMessages, PingIsAnsweredBeforeHelloAckAndWhileStreaming) {
  auto server = serve({kWaitHello, send(ServerMsg::Ping{42}), ack(), config(), send(ServerMsg::Ping{42}),
                       step::WaitFor{"Pong", 2}, step::Close{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(server->wait_for("Pong", 2));
  for (const auto& r : server->records()) {
    if (const auto* pong = std::get_if<ClientMsg::Pong>(&r.msg)) {
      EXPECT_EQ(pong->t, 42u);
    }
  }
  EXPECT_EQ(types(server->records()), (std::vector<std::string>{"Hello", "Pong", "Pong"}));
}

// A chunk exactly at the limit must be consumed to its last byte: the Ping behind it is parsed
// whole and answered with its own 7.
TEST(SessionMessages, AClipboardChunkAtTheLimitLeavesTheNextMessageIntact) {
  auto server = serve({kWaitHello, ack(), config(), ovrin::testing::clipboard_data(262144),
                       send(ServerMsg::Ping{7}), step::Stall{}});
  Attempt attempt(tcp(*server));
  auto pong = server->wait_for("Pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<ClientMsg::Pong>(pong->msg).t, 7u);
}

// The session's clipboard hooks: the server's offer reaches the window, the window's
// offer and the bytes it reads for the server's request reach the server.
TEST(ClientClipboardSession, CarriesOffersAndRequestsBothWays) {
  // The server offers serial 4 with text/plain, waits for the client's own offer, then asks for
  // text/plain under request 2.
  auto server = serve({kWaitHello, ack(), config(), send(proto::ClipboardOffer{4, {"text/plain"}, {}, std::nullopt}),
                       step::WaitFor{"ClipboardOffer"},
                       send(proto::ClipboardRequest{2, 1, proto::ClipboardItem::Mime{"text/plain"}}), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  std::optional<UiEvent> event;
  // Skips other events until the offer arrives; the loop ends on either the offer or no event at
  // all.
  while ((event = attempt.next_event()) && !std::holds_alternative<UiEvent::RemoteOffer>(*event)) {
  }
  ASSERT_TRUE(event) << "no offer reached the window";
  EXPECT_EQ(std::get<UiEvent::RemoteOffer>(*event).serial, 4u);

  // Marking offer 4 seen before offering is why the client's ClipboardOffer carries 4 in its last
  // field.
  attempt.send(UiCommand::RemoteOfferSeen{4});
  attempt.send(UiCommand::LocalOffer{{"text/plain"}, {}, {}, 1});
  auto offer = server->wait_for("ClipboardOffer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<ClientMsg::ClipboardOffer>(offer->msg), (proto::ClipboardOffer{1, {"text/plain"}, {}, 4u}));

  while ((event = attempt.next_event()) && !std::holds_alternative<UiEvent::LocalRequest>(*event)) {
  }
  ASSERT_TRUE(event) << "the server's request did not reach the window";
  const auto& request = std::get<UiEvent::LocalRequest>(*event);
  ChunkItem bytes(transport::Bytes::copy_from(std::vector<std::uint8_t>{'h', 'i'}));
  // The window answers the request through its sink: two bytes pushed, then finish() to close it.
  ASSERT_EQ(request.sink->channel->try_push(bytes), ChunkChannel::Push::Sent);
  request.sink->finish();
  auto last = server->wait_for("ClipboardData", 2);
  ASSERT_TRUE(last);
  const auto records = server->records();
  std::vector<proto::ClipboardData> data;
  for (const auto& r : records) {
    if (const auto* d = std::get_if<ClientMsg::ClipboardData>(&r.msg)) data.push_back(*d);
  }
  // One record with the two bytes and a second, flagged true, for the finish, both under request
  // 2.
  EXPECT_EQ(data, (std::vector<proto::ClipboardData>{{2, 0, 2, false}, {2, 2, 0, true}}));
}

class SessionLocks : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

// The feature must match "lock-state" exactly: a capital letter or a trailing space is enough for
// Locks to be held back.
TEST_P(SessionLocks, ReachOnlyAServerThatFollowsLockState) {
  const auto& [feature, passes] = GetParam();
  auto server = serve({kWaitHello, ack({feature}), config(), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  attempt.send(UiCommand::Send{ClientMsg::Locks{true, false}});
  attempt.send(UiCommand::Send{ClientMsg::Key{30, true}});
  // Key is sent after Locks, so once Key is recorded a Locks the client would send has already
  // been recorded too.
  ASSERT_TRUE(server->wait_for("Key"));
  const auto sent = types(server->records());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Locks"), passes ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Features, SessionLocks,
                         ::testing::Values(std::pair{"lock-state", true}, std::pair{"Lock-state", false},
                                           std::pair{"lock-state ", false}));

TEST(SessionCommands, KeymapChangesGoFirstAndOnlyTheNewestIsSent) {
  // The stream starts only after the test has changed the keymap twice and queued a key,
  // so the command pump finds all of it waiting when it starts.
  auto server = serve({kWaitHello, step::Hold{}, ack(), config(), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(server->wait_for("Hello"));
  attempt.keymap().publish("xkb_keymap { two };");
  attempt.keymap().publish("xkb_keymap { three };");
  attempt.send(UiCommand::Send{ClientMsg::Key{30, true}});
  server->release();
  ASSERT_TRUE(server->wait_for("Key"));
  const auto records = server->records();
  // Keymap "two" is dropped: only the newest goes out, and it goes before the key queued after it.
  ASSERT_EQ(types(records), (std::vector<std::string>{"Hello", "Keymap", "Key"}));
  EXPECT_EQ(std::get<ClientMsg::Keymap>(records[1].msg).keymap, "xkb_keymap { three };");

  // Later changes follow while streaming.
  attempt.keymap().publish("xkb_keymap { four };");
  // The second Keymap record, carrying the change made while streaming.
  auto next = server->wait_for("Keymap", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<ClientMsg::Keymap>(next->msg).keymap, "xkb_keymap { four };");
}

TEST(SessionCommands, InputAndZoomReachTheServer) {
  auto server = serve({kWaitHello, ack(), config(), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  // 10.5 and 20.25 are exact in binary floating point, so the values can be compared with equality
  // after the round trip.
  attempt.send(UiCommand::Send{ClientMsg::PointerMotion{10.5, 20.25}});
  attempt.send(UiCommand::Zoom{2});
  auto motion = server->wait_for("PointerMotion");
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->msg, (ClientMsg{ClientMsg::PointerMotion{10.5, 20.25}}));
  EXPECT_TRUE(server->wait_for("RequestKeyframe")) << "a new zoom on the CPU tier asks for a keyframe";
}

TEST(SessionCommands, ClosingTheTabEndsTheSessionCleanly) {
  auto server = serve({kWaitHello, ack(), config(), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());
  // Dropping the command sender is how the tab closes; the session must end Disconnected and close
  // its one connection.
  attempt.drop_commands();
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  EXPECT_TRUE(server->wait_closed(1));
}

// Takes the picture the CursorShape event points at.
std::optional<CursorPicture> take_cursor(Attempt& attempt) {
  auto event = attempt.next_event();
  // Returns nullopt when the next event is missing or of another kind, so a wrong event fails the
  // caller's assertion.
  if (!event || !std::holds_alternative<UiEvent::CursorShape>(*event)) return std::nullopt;
  return std::get<UiEvent::CursorShape>(*event).slot->take();
}

TEST(SessionCursor, ShapesAreCheckedAndOnlyTheNewestWaits) {
  // Four stages, each released by the test: a 1024x1024 shape with its full 4194304 bytes, a
  // 1025-wide shape, a 2x2 shape one byte short of its 16, then two valid shapes back to back.
  // Each malformed one is followed by a Ping so the test can see the stream was read past it.
  auto server = serve({kWaitHello, ack(), config(),
                       ovrin::testing::cursor_shape(1024, 1024, 4194304), step::Hold{},
                       ovrin::testing::cursor_shape(1025, 1, 4100), send(ServerMsg::Ping{2}), step::Hold{},
                       ovrin::testing::cursor_shape(2, 2, 15), send(ServerMsg::Ping{3}), step::Hold{},
                       ovrin::testing::cursor_shape(1, 1, 4), ovrin::testing::cursor_shape(2, 1, 8),
                       send(ServerMsg::Ping{4}), step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(attempt.connected());

  auto big = take_cursor(attempt);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 1024u);
  ASSERT_EQ(big->argb.size(), 4194304u);
  // The expectation treats byte i as i * 7 truncated to eight bits: for i = 4194303 = 2^22 - 1
  // that is 2^22 * 7 - 7, which is 249 modulo 256.
  EXPECT_EQ(big->argb[4194303], static_cast<std::uint8_t>(4194303 * 7));

  // Too wide, then one byte short: an empty picture, and the message after is read intact.
  for (const std::uint64_t ping : {2, 3}) {
    // Each release sends one malformed shape and its Ping; waiting for Pong number ping - 1, so 1
    // and then 2, shows the message after the shape was parsed intact.
    server->release();
    ASSERT_TRUE(server->wait_for("Pong", ping - 1));
    auto malformed = take_cursor(attempt);
    ASSERT_TRUE(malformed);
    EXPECT_TRUE(malformed->argb.empty());
    // The width survives from the header even though the pixels are dropped.
    EXPECT_EQ(malformed->width, ping == 2 ? 1025u : 2u);
  }

  // Two shapes before the window looks: one event, the newer picture.
  server->release();
  ASSERT_TRUE(server->wait_for("Pong", 3));
  auto newest = take_cursor(attempt);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->width, 2u);
  EXPECT_EQ(newest->argb.size(), 8u);
  // Cursor pictures must not go out on the frames channel.
  EXPECT_TRUE(attempt.frames().try_recv() == std::nullopt);
  // The older of the two shapes must not leave a second event behind.
  EXPECT_FALSE(attempt.next_event(50ms)) << "no second CursorShape event";
}

TEST(SessionCancel, AStalledHandshakeEndsDisconnected) {
  auto server = serve({kWaitHello, step::Stall{}});
  Attempt attempt(tcp(*server));
  ASSERT_TRUE(server->wait_for("Hello"));
  const auto fired = std::chrono::steady_clock::now();
  // Fired while the server stalls the handshake after Hello; the session must end Disconnected and
  // close its connection.
  attempt.cancel().fire();
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  EXPECT_LT(std::chrono::steady_clock::now() - fired, 2s);  // a safety net; the benchmark measures it
  EXPECT_TRUE(server->wait_closed(1));
}

TEST(SessionCancel, BeforeTheThreadRunsEndsDisconnected) {
  auto server = serve({kWaitHello, step::Stall{}});
  auto channels = make_tab_channels();
  KeymapPublisher keymap;
  AttemptCancel cancel;
  // Fired before the thread starts: the attempt must still end with one Disconnected event.
  cancel.fire();
  start_network_thread(NetworkThreadArgs{std::move(channels.frames.sender), std::move(channels.events.sender),
                                         tcp(*server), std::move(channels.commands.receiver), keymap.subscribe(),
                                         proto::VideoTier::Cpu, cancel, std::nullopt});
  std::optional<UiEvent> event;
  // Polls for up to about 10 s, since the thread reports from its own schedule.
  for (int i = 0; i < 10000 && !event; ++i) {
    event = channels.events.receiver.try_recv();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(describe(*event), "Disconnected");
}

TEST(SessionConnect, FailuresNameTheirCause) {
  // A port bound but never listening refuses every connection, and nothing else can
  // take it while it stays bound.
  asio::io_context io;
  // Port 0 lets the system choose a free port; bound and never listening, it refuses connects, and
  // no other socket can take it while `bound` lives.
  asio::ip::tcp::socket bound(io);
  bound.open(asio::ip::tcp::v4());
  bound.bind({asio::ip::address_v4::loopback(), 0});
  const auto refusing_port = bound.local_endpoint().port();
  // Only the first entry reaches the network and gets the system's refusal; the others fail on the
  // address text: no port, 99999 above 65535, and 0 below 1, each naming what was rejected.
  for (const auto& [address, text] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:" + std::to_string(refusing_port), "ConnectionFailed: Connection refused"},
           {"127.0.0.1", R"(ConnectionFailed: no port in "127.0.0.1"; expected HOST:PORT)"},
           {"127.0.0.1:99999",
            R"(ConnectionFailed: invalid port "99999" in "127.0.0.1:99999": not a number from 1 to 65535)"},
           {"localhost:0", R"(ConnectionFailed: invalid port "0" in "localhost:0": not a number from 1 to 65535)"}}) {
    Attempt attempt(TcpAddress{address});
    auto end = attempt.until_terminal();
    ASSERT_TRUE(end) << address;
    EXPECT_EQ(describe(*end), text);
  }
}

// The start function's own failure, through its internal seam.
TEST(NetworkThreadStart, ASystemThatRefusesAThreadFailsTheAttempt) {
  auto channels = make_tab_channels();
  KeymapPublisher keymap;
  // The starter throws EAGAIN as a refused thread would; the event is read with try_recv right
  // after, so the failure must already be on the event channel when the call returns.
  start_network_thread_with(
      NetworkThreadArgs{std::move(channels.frames.sender), std::move(channels.events.sender), TcpAddress{"x:1"},
                        std::move(channels.commands.receiver), keymap.subscribe(), proto::VideoTier::Cpu,
                        AttemptCancel{}, std::nullopt},
      [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  auto event = channels.events.receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(describe(*event), "ConnectionFailed: cannot start network thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace ovrin::net::testing
