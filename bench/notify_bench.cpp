// Paste notifications against the stand-in notification service on a private bus:
//  - rate: 1000 reports sent back to back through the notifier until the service
//    recorded the last, next to the same 1000 Notify calls made by a bare libdbus loop;
//  - latency: one report at a time at random moments, report -> the service's record
//    (both on CLOCK_MONOTONIC), p50/p99/max;
//  - tracker ticks: the CPU time that idle tracked transfers cost on the session thread.
//
//   build/bench/notify_bench [reports] [latency-samples] [idle-transfers] [idle-seconds]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <dbus/dbus.h>
#include <fmt/format.h>
#include <notification-service/service.hpp>
#include <ovrin-server-notify/notifier.hpp>
#include <ovrin-clipboard/progress.hpp>

namespace {

using namespace std::chrono_literals;
using ovrin::server::notify::Notifier;
using ovrin::server::notify::NotifyCmd;
using ovrin::testing::NotificationService;
using ovrin::clipboard::TransferProgress;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TransferProgress running_report(std::uint64_t done) {
  return {10485760, "photos", ovrin::clipboard::transfer_state::Running{}, done, 1048576.0};
}

// Thrown, so that the bus and the service are stopped on the way out.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// Waits for `count` Notify records; the monotonic time of the last one.
std::int64_t wait_for_notifies(NotificationService& service, int count) {
  std::int64_t last = 0;
  for (int i = 0; i < count; ++i) {
    auto call = service.next_notify(10s);
    if (!call) fail(fmt::format("the service recorded {} of {} calls", i, count));
    last = (*call)["t_ns"];
  }
  return last;
}

// Reads the service's records on a thread of its own while calls are made, so that the
// service never waits for its output pipe.
class RecordDrain {
 public:
  RecordDrain(NotificationService& service, int count)
      : thread_([this, &service, count] { last_ = wait_for_notifies(service, count); }) {}
  RecordDrain(const RecordDrain&) = delete;
  RecordDrain& operator=(const RecordDrain&) = delete;
  ~RecordDrain() {
    if (thread_.joinable()) thread_.join();
  }
  // The monotonic time of the last record.
  std::int64_t last() {
    thread_.join();
    return last_;
  }

 private:
  std::int64_t last_ = 0;
  std::thread thread_;
};

// The same calls as the notifier's, made one after another by a bare libdbus loop.
double bare_calls_per_second(const std::string& address, NotificationService& service, int count) {
  RecordDrain drain(service, count);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr || !dbus_bus_register(connection, &error)) fail("bare connection failed");
  const std::int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
    const char* app = "ovrin";
    const char* icon = "edit-paste-symbolic";
    const std::string summary = "Pasting photos";
    const std::string body = fmt::format("{:.1f} MiB of 10.0 MiB, 1.0 MiB/s", i / 100.0);
    const char* summary_text = summary.c_str();
    const char* body_text = body.c_str();
    const dbus_uint32_t replaces = 0;
    const dbus_int32_t timeout = 0;
    const dbus_int32_t percent = i % 100;
    const char* actions[] = {"cancel", "Cancel"};
    const char** actions_list = actions;
    DBusMessageIter args;
    DBusMessageIter hints;
    DBusMessageIter entry;
    DBusMessageIter variant;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &app, DBUS_TYPE_UINT32, &replaces, DBUS_TYPE_STRING, &icon,
                             DBUS_TYPE_STRING, &summary_text, DBUS_TYPE_STRING, &body_text, DBUS_TYPE_ARRAY,
                             DBUS_TYPE_STRING, &actions_list, 2, DBUS_TYPE_INVALID);
    dbus_message_iter_init_append(call, &args);
    const char* key = "value";
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &percent);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&hints, &entry);
    dbus_message_iter_close_container(&args, &hints);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 2000, &error);
    if (reply == nullptr) fail(fmt::format("bare Notify failed: {}", error.message));
    dbus_message_unref(reply);
    dbus_message_unref(call);
  }
  const std::int64_t end = drain.last();
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return count / (static_cast<double>(end - start) * 1e-9);
}

double notifier_reports_per_second(Notifier& notifier, NotificationService& service, int count) {
  RecordDrain drain(service, count);
  const std::int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    notifier.commands.send(NotifyCmd{static_cast<std::uint32_t>(i + 1), running_report(std::uint64_t(i) * 10485)});
  }
  const std::int64_t end = drain.last();
  return count / (static_cast<double>(end - start) * 1e-9);
}

void latency(Notifier& notifier, NotificationService& service, int samples) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(0, 150);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const std::int64_t sent = now_ns();
    notifier.commands.send(NotifyCmd{7, running_report(std::uint64_t(i) * 1000)});
    const std::int64_t recorded = wait_for_notifies(service, 1);
    ms.push_back(static_cast<double>(recorded - sent) * 1e-6);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("report -> recorded       p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   (%d samples; goal p99 <= 110 ms)\n",
              at(0.5), at(0.99), ms.back(), samples);
}

// `transfers` tracked transfers that never move a byte, on the steady clock, with a
// reporter that does nothing: what their ticks cost the session thread.
void idle_ticks(int transfers, double seconds) {
  asio::io_context io;
  auto registry = ovrin::clipboard::new_progress_registry(io.get_executor(), ovrin::async::steady_clock(),
                                                          [](std::uint32_t, const TransferProgress&) {});
  for (int i = 0; i < transfers; ++i) {
    ovrin::clipboard::track_transfer_progress(
        registry, "idle", 1000, [](ovrin::clipboard::ProgressCounter) -> asio::awaitable<ovrin::clipboard::TransferResult<void>> {
          co_await ovrin::async::steady_clock()->sleep_for(24h);
          co_return ovrin::clipboard::TransferResult<void>{};
        });
  }
  // Let the first second pass so that every tracker ticks every 250 ms, then measure.
  io.run_for(std::chrono::milliseconds(1100));
  const double cpu_before = thread_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
  const double cpu = thread_cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("idle tracked transfers   %d: %.2f %% of a core in ticks (%.0f ticks/s; goal < 1 %%)\n", transfers,
              100.0 * cpu / wall, transfers * 4.0);
  io.stop();
}

}  // namespace

int run(int argc, char** argv) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 10000;
  const double idle_seconds = argc > 4 ? std::atof(argv[4]) : 5.0;

  auto bus = ovrin::testing::PrivateBus::start();
  if (!bus) fail(bus.error());
  auto service = NotificationService::start(*bus);
  if (!service) fail(service.error());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

  asio::io_context io;
  Notifier notifier = ovrin::server::notify::spawn_notifier(io.get_executor());
  if (!service->next_call(10s)) fail("the notifier did not connect");

  const double bare = bare_calls_per_second(bus->address(), *service, reports);
  const double through = notifier_reports_per_second(notifier, *service, reports);
  std::printf("Notify rate              bare libdbus %8.0f /s   notifier %8.0f /s   ratio %.2fx (%d calls; goal >= 0.9x)\n",
              bare, through, through / bare, reports);
  latency(notifier, *service, samples);
  idle_ticks(idle, idle_seconds);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notify_bench: %s\n", e.what());
    return 1;
  }
}
