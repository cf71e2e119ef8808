// The notifier thread against the stand-in notification service on a private bus.

#include "ovrin-server-notify/notifier.hpp"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <notification-service/service.hpp>
#include <ovrin-log/log.hpp>

namespace ovrin::server::notify {
namespace {

namespace state = clipboard::transfer_state;
using nlohmann::json;
using ovrin::testing::NotificationService;
using ovrin::testing::PrivateBus;
using clipboard::TransferProgress;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TransferProgress running(std::string label, std::optional<std::uint64_t> total, std::uint64_t done) {
  return {total, std::move(label), state::Running{}, done, 0.0};
}

TransferProgress ended(std::string label, clipboard::TransferState end, std::uint64_t done) {
  return {std::nullopt, std::move(label), std::move(end), done, 0.0};
}

bool thread_named(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* task = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(tasks);
  return found;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    bus_.emplace(std::move(*started));
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }

  // The notifier's thread is not joined: wait for its end, so that it does not see the
  // bus go away in the middle of its work.
  void TearDown() override { stop_notifier(); }

  void stop_notifier() {
    if (!notifier_) return;
    notifier_->commands = CommandSender();
    while (next_cancel()) {
    }
    notifier_.reset();
  }

  void start_service(ovrin::testing::ServiceOptions options = {}) {
    auto started = NotificationService::start(*bus_, options);
    ASSERT_TRUE(started) << started.error();
    service_.emplace(std::move(*started));
  }

  // Starts the notifier and waits until it asked for the service's capabilities, which
  // it does once its signal subscriptions are in place.
  void start_notifier() {
    notifier_.emplace(spawn_notifier(io_.get_executor()));
    auto call = service_->next_call();
    ASSERT_TRUE(call);
    ASSERT_EQ((*call)["method"], "GetCapabilities");
  }

  void send(std::uint32_t progress, TransferProgress report) {
    ASSERT_TRUE(notifier_->commands.send(NotifyCmd{progress, std::move(report)}));
  }

  json next_notify() {
    auto call = service_->next_notify();
    EXPECT_TRUE(call) << "no Notify call";
    return call ? *call : json::object();
  }

  // The next cancel request: a progress id, or nothing once the notifier has ended.
  std::optional<std::uint32_t> next_cancel() {
    std::optional<std::optional<std::uint32_t>> got;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got = co_await notifier_->cancels.recv(); }, asio::detached);
    io_.restart();
    io_.run_for(10s);
    EXPECT_TRUE(got) << "the notifier neither sent a cancel request nor ended";
    return got ? *got : std::nullopt;
  }

  asio::io_context io_;
  std::optional<PrivateBus> bus_;
  std::optional<EnvVar> address_;
  std::optional<NotificationService> service_;
  std::optional<Notifier> notifier_;
};

TEST_F(NotifierTest, ARunningPasteIsUpdatedInPlaceAndEnds) {
  start_service();
  start_notifier();
  EXPECT_TRUE(thread_named("ovrin-notify"));

  send(3, running("photos", 10485760, 1572864));
  const json first = next_notify();
  EXPECT_EQ(first["app_name"], "ovrin");
  EXPECT_EQ(first["replaces_id"], 0);
  EXPECT_EQ(first["app_icon"], "edit-paste-symbolic");
  EXPECT_EQ(first["summary"], "Pasting photos");
  EXPECT_EQ(first["body"], "1.5 MiB of 10.0 MiB");
  EXPECT_EQ(first["actions"], json::array({"cancel", "Cancel"}));
  EXPECT_EQ(first["hints"], (json{{"value", {{"type", "i"}, {"value", 15}}}}));
  EXPECT_EQ(first["expire_timeout"], 0);
  const std::uint32_t id = first["id"];

  send(3, running("photos", 10485760, 5242880));
  const json second = next_notify();
  EXPECT_EQ(second["replaces_id"], id);
  EXPECT_EQ(second["hints"]["value"]["value"], 50);

  send(3, ended("photos", state::Done{}, 10485760));
  const json done = next_notify();
  EXPECT_EQ(done["replaces_id"], id);
  EXPECT_EQ(done["summary"], "Pasted photos");
  EXPECT_EQ(done["body"], "10.0 MiB");
  EXPECT_EQ(done["actions"], json::array());
  EXPECT_EQ(done["hints"], json::object());
  EXPECT_EQ(done["expire_timeout"], -1);

  // The closing notice is not tracked: the same paste id starts over.
  send(3, running("photos", std::nullopt, 1));
  const json again = next_notify();
  EXPECT_EQ(again["replaces_id"], 0);
  EXPECT_EQ(again["hints"], json::object());  // no total, no percent
}

TEST_F(NotifierTest, AFailureIsCriticalAndEscapedUnlessBodiesArePlain) {
  struct Case {
    bool body_markup;
    const char* body;
  };
  const auto refused = clipboard::TransferError::io(
      clipboard::IoError{std::make_error_code(std::errc::bad_message), "unsafe or duplicate path <b>&"});
  for (const Case c : {Case{true, "io: unsafe or duplicate path &lt;b&gt;&amp;"},
                       Case{false, "io: unsafe or duplicate path <b>&"}}) {
    start_service({.body_markup = c.body_markup});
    start_notifier();
    send(1, ended("photos", state::Failed{refused}, 0));
    const json failed = next_notify();
    EXPECT_EQ(failed["replaces_id"], 0);
    EXPECT_EQ(failed["summary"], "Paste of photos failed");
    EXPECT_EQ(failed["body"], c.body);
    EXPECT_EQ(failed["hints"], (json{{"urgency", {{"type", "y"}, {"value", 2}}}}));
    EXPECT_EQ(failed["expire_timeout"], -1);
    stop_notifier();
    service_.reset();
  }
}

TEST_F(NotifierTest, CancelComesBackOnlyForTheCancelActionOfATrackedPaste) {
  start_service();
  start_notifier();
  send(7, running("photos", 100, 10));
  const std::uint32_t id = next_notify()["id"];

  // Ignored, in this order: another action, an unknown notification, ill-typed signals.
  ASSERT_TRUE(service_->action_invoked(id, "default"));
  ASSERT_TRUE(service_->action_invoked(id + 100, "cancel"));
  ASSERT_TRUE(service_->bad_signal("ActionInvoked"));
  ASSERT_TRUE(service_->bad_signal("NotificationClosed"));
  ASSERT_TRUE(service_->action_invoked(id, "cancel"));
  EXPECT_EQ(next_cancel(), 7u);
  EXPECT_FALSE(notifier_->cancels.try_recv());  // signals are handled in order

  // The cancelled paste's report replaces its notification with the closing notice.
  send(7, ended("photos", state::Cancelled{}, 10));
  const json cancelled = next_notify();
  EXPECT_EQ(cancelled["replaces_id"], id);
  EXPECT_EQ(cancelled["summary"], "Paste of photos cancelled");
  EXPECT_EQ(cancelled["body"], "");

  // The closing notice's own buttons, were there any, cancel nothing.
  ASSERT_TRUE(service_->action_invoked(cancelled["id"], "cancel"));
  send(8, running("other", 100, 10));
  const std::uint32_t other = next_notify()["id"];
  ASSERT_TRUE(service_->action_invoked(other, "cancel"));
  EXPECT_EQ(next_cancel(), 8u);
}

TEST_F(NotifierTest, ADismissedPasteShowsOnlyALaterFailure) {
  start_service();
  start_notifier();
  send(1, running("photos", 100, 10));
  const std::uint32_t photos = next_notify()["id"];
  send(2, running("music", 100, 10));
  const std::uint32_t music = next_notify()["id"];
  send(3, running("text", std::nullopt, 10));
  const std::uint32_t text = next_notify()["id"];

  ASSERT_TRUE(service_->notification_closed(photos, 2));
  ASSERT_TRUE(service_->notification_closed(music, 2));
  // The Cancel button of a dismissed paste's notification cancels nothing.
  ASSERT_TRUE(service_->action_invoked(photos, "cancel"));
  // A barrier: once this cancel is back, the signals before it have been handled.
  ASSERT_TRUE(service_->action_invoked(text, "cancel"));
  EXPECT_EQ(next_cancel(), 3u);

  send(1, running("photos", 100, 50));
  send(2, ended("music", state::Done{}, 100));
  send(1, ended("photos", state::Failed{clipboard::TransferError::peer_gone()}, 50));
  send(3, ended("text", state::Done{}, 20));
  const json failed = next_notify();
  EXPECT_EQ(failed["summary"], "Paste of photos failed");
  EXPECT_EQ(failed["replaces_id"], 0);
  const json done = next_notify();
  EXPECT_EQ(done["summary"], "Pasted text");
  EXPECT_EQ(done["replaces_id"], text);
}

TEST_F(NotifierTest, AFailedCallIsRetriedWithTheSameReplacesId) {
  start_service();
  start_notifier();
  send(4, running("photos", 100, 10));
  const std::uint32_t id = next_notify()["id"];

  ASSERT_TRUE(service_->refuse_next_notify());
  ovrin::log::init(*ovrin::log::parse_filter("ovrin_server::notify=debug"), false);
  ::testing::internal::CaptureStderr();
  send(4, running("photos", 100, 20));
  send(4, running("photos", 100, 30));
  const json refused = next_notify();
  const json retried = next_notify();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused.value("refused", false));
  EXPECT_EQ(retried["replaces_id"], id);
  EXPECT_EQ(retried["hints"]["value"]["value"], 30);
  EXPECT_NE(log.find("clipboard notification failed"), std::string::npos) << log;
}

TEST_F(NotifierTest, TheThreadEndsWithTheLastCommandSender) {
  start_service();
  start_notifier();
  send(1, running("photos", 100, 10));
  EXPECT_TRUE(next_notify().contains("id"));
  notifier_->commands = CommandSender();
  EXPECT_EQ(next_cancel(), std::nullopt);
  notifier_.reset();
}

TEST(NotifierWithoutBus, WarnsOnceAndDropsReports) {
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovrin-test-bus");
  EnvVar display("DISPLAY", nullptr);
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  asio::io_context io;
  Notifier notifier = spawn_notifier(io.get_executor());
  std::optional<std::optional<std::uint32_t>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await notifier.cancels.recv(); }, asio::detached);
  io.run_for(10s);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(got) << "the notifier thread did not end";
  EXPECT_EQ(*got, std::nullopt);
  const auto first = log.find("clipboard notifications unavailable");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("clipboard notifications unavailable", first + 1), std::string::npos) << log;
  EXPECT_FALSE(notifier.commands.send(NotifyCmd{1, running("photos", 100, 10)}));
}

}  // namespace
}  // namespace ovrin::server::notify
