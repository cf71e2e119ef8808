// Requests over the command socket against an in-test compositor socket.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_hyprland.hpp"
#include "hypr-ipc/queries.hpp"
#include "hypr-ipc/request.hpp"

namespace hypr::ipc {
namespace {
namespace fs = std::filesystem;
using testing::FakeHyprland;
using testing::Received;
using testing::TempDir;

// Unlike OutputCommands, each test calls serve at most once, and a test that never calls it has no
// socket at all.
class Request : public ::testing::Test {
 protected:
  HyprInstance instance() const { return {"sig", dir_.path() / "sig"}; }
  void serve(FakeHyprland::Answer answer) {
    fake_ = std::make_unique<FakeHyprland>(dir_.path() / "sig" / ".socket.sock", std::move(answer));
  }

  TempDir dir_;
  std::unique_ptr<FakeHyprland> fake_;
};

// The command goes out as its bare bytes, and the client does not shut down its write side, so
// only the end of the reply ends the exchange. The reply is returned untrimmed, with its leading
// space and newline.
TEST_F(Request, SendsBareCommandKeepsWriteSideOpenAndReturnsReplyUntrimmed) {
  serve([](std::string_view command) {
    return std::optional<std::string>(command == "version" ? " ok\n" : "unknown request");
  });
  const auto reply = hyprctl_request(instance(), "version");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, " ok\n");

  const auto got = fake_->received();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].command, "version");  // no newline, no NUL, no length prefix
  EXPECT_FALSE(got[0].write_side_closed);
}

TEST_F(Request, ReadsTheReplyToTheEndOfTheStream) {
  // 1 << 20 is 1,048,576 bytes, so the client must keep reading to the end of the stream rather
  // than stop after one read.
  const std::string big(1 << 20, 'm');
  serve([&](std::string_view) { return std::optional<std::string>(big); });
  const auto reply = hyprctl_request(instance(), "j/clients");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->size(), big.size());
}

TEST_F(Request, EmptyReplyIsEmptyTextButNotJson) {
  serve([](std::string_view) { return std::optional<std::string>(""); });
  const auto reply = hyprctl_request(instance(), "j/monitors all");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, "");

  // The same empty reply that succeeds as text fails JSON parsing, since it holds no value.
  const auto monitors = list_monitors(instance());
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error().kind, ErrorKind::Json);
}

// An answer of nullopt makes the fake never reply. The 200 ms timeout must end the wait as an Io
// error that is_timeout recognises, and at least 150 ms must have passed, so the call did wait
// rather than fail at once.
TEST_F(Request, SilentCompositorTimesOutAsIo) {
  serve([](std::string_view) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  const auto reply = detail::hyprctl_request_with_timeout(instance(), "j/monitors all",
                                                          std::chrono::milliseconds(200));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::Io);
  EXPECT_TRUE(reply.error().is_timeout()) << reply.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// 0xFF never appears in UTF-8, so the whole reply is refused instead of being converted lossily.
TEST_F(Request, ReplyThatIsNotUtf8IsIo) {
  serve([](std::string_view) { return std::optional<std::string>("ok\xff"); });
  const auto reply = hyprctl_request(instance(), "version");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::Io);
  EXPECT_EQ(reply.error().text(), "io: stream did not contain valid UTF-8");
}

TEST_F(Request, NoSocketIsIo) {
  // Without a serve call no socket exists, so connecting fails with ENOENT, which is kept as
  // std::errc::no_such_file_or_directory.
  const auto reply = hyprctl_request(instance(), "version");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::Io);
  EXPECT_EQ(reply.error().io, std::errc::no_such_file_or_directory);
}

// The monitors reply ends in a newline that parsing accepts, and the plain-text answer to an
// unknown option becomes a Json error. The fake records three separate commands, none with the
// write side closed.
TEST_F(Request, QueriesSendTheirCommandsOnOwnConnections) {
  serve([](std::string_view command) -> std::optional<std::string> {
    if (command == "j/monitors all") {
      return R"([{"id":0,"name":"DP-1","width":1920,"height":1080,"scale":1.25,"focused":true}])"
             "\n";
    }
    if (command == "j/getoption cursor:no_hardware_cursors") {
      return R"({"option":"cursor:no_hardware_cursors","int":1,"set":true})";
    }
    return std::string("no such option");
  });

  const auto monitors = list_monitors(instance());
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 1U);
  EXPECT_EQ((*monitors)[0].name, "DP-1");
  EXPECT_FLOAT_EQ((*monitors)[0].scale, 1.25F);

  const auto option = get_option(instance(), "cursor:no_hardware_cursors");
  ASSERT_TRUE(option) << option.error().text();
  EXPECT_EQ(option_as_bool(*option), std::optional<bool>(true));

  const auto unknown = get_option(instance(), "no:such");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Json);

  const auto got = fake_->received();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0].command, "j/monitors all");
  EXPECT_EQ(got[1].command, "j/getoption cursor:no_hardware_cursors");
  EXPECT_EQ(got[2].command, "j/getoption no:such");
  for (const Received& r : got) EXPECT_FALSE(r.write_side_closed);
}

// Each kind has its own user-facing text, and io and json errors carry prefixes, with the io text
// being the errno's message. is_timeout holds for EAGAIN but not for ECONNREFUSED.
TEST(ErrorText, EveryKindReadsAsTheUserSeesIt) {
  EXPECT_EQ(Error::no_runtime_dir().text(),
            "XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist");
  EXPECT_EQ(Error::no_instance("/run/user/1000/hypr").text(),
            "no Hyprland instance found under /run/user/1000/hypr");
  EXPECT_EQ(Error::unknown_instance("abc").text(), "Hyprland instance abc does not exist");
  EXPECT_EQ(Error::bad_lock_file("/x/hyprland.lock").text(),
            "lock file /x/hyprland.lock has no Wayland socket name");
  EXPECT_EQ(Error::from_errno(ECONNREFUSED).text(), "io: Connection refused");
  EXPECT_EQ(Error::json("bad").text(), "json: bad");
  EXPECT_EQ(Error::command("output remove X", "no such output").text(),
            "hyprctl `output remove X` failed: no such output");
  EXPECT_TRUE(Error::from_errno(EAGAIN).is_timeout());
  EXPECT_FALSE(Error::from_errno(ECONNREFUSED).is_timeout());
}

}  // namespace
}  // namespace hypr::ipc
