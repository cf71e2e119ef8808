#include "ovrin-net/network_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "log_targets.hpp"
#include "session.hpp"
#include "thread_start.hpp"

namespace ovrin::net {
namespace {

// The window is told how the attempt ended by the event's kind, which decides whether it
// retries; it shows the text and needs nothing else of the error.
UiEvent outcome_event(const SessionOutcome& outcome) {
  if (outcome) return UiEvent::Disconnected{};
  const SessionError& error = outcome.error();
  switch (error.kind()) {
    case SessionError::Kind::Incompatible: return UiEvent::Incompatible{error.cause_text()};
    case SessionError::Kind::EndedByHost: return UiEvent::EndedByHost{error.cause_text()};
    case SessionError::Kind::Transport:
    case SessionError::Kind::Io:
    case SessionError::Kind::Decoder:
    case SessionError::Kind::Message: return UiEvent::ConnectionFailed{error.text()};
  }
  return UiEvent::ConnectionFailed{error.text()};  // not reached; -Wswitch flags a kind missing above
}

// Runs the attempt on a runtime of its own and answers its outcome. Everything the
// attempt made (tasks, the stream, the ssh child) is gone when this returns.
UiEvent run_attempt(NetworkThreadArgs& args) {
  std::optional<SessionOutcome> outcome;
  std::string failure;
  bool cancelled = false;
  try {
    TaskGroup tasks;  // outlives the runtime: its signals are bound to the tasks
    asio::cancellation_signal session_signal;
    asio::io_context io(1);
    SessionInputs inputs{std::move(args.frames),
                         args.events,
                         std::move(args.commands),
                         std::move(args.keymap),
                         args.video,
                         std::move(args.no_gpu_import),
                         args.gpu_tier ? std::move(args.gpu_tier) : real_gpu_tier(),
                         &tasks};
    asio::co_spawn(io, connect_and_run(std::move(args.target), std::move(inputs)),
                   asio::bind_cancellation_slot(
                       session_signal.slot(), [&](std::exception_ptr thrown, SessionOutcome result) {
                         if (thrown) {
                           try {
                             std::rethrow_exception(thrown);
                           } catch (const std::exception& e) {
                             failure = e.what();
                           }
                         } else {
                           outcome = std::move(result);
                         }
                         tasks.cancel_all();  // the session is over; its tasks end with it
                       }));
    // A cancel ends the attempt wherever it waits: the probe, the connect, the keymap
    // wait, the handshake or the stream. Everything unwinds on this thread.
    args.cancel.set_hook([&] {
      asio::post(io, [&] {
        if (outcome || !failure.empty()) return;
        cancelled = true;
        session_signal.emit(asio::cancellation_type::terminal);
        tasks.cancel_all();
      });
    });
    try {
      io.run();  // returns once the session and every task have ended
    } catch (const std::exception& e) {
      failure = e.what();
    }
    args.cancel.clear_hook();
  } catch (const std::system_error& e) {
    // The runtime itself could not be built.
    return UiEvent::ConnectionFailed{e.code().message()};
  }
  if (cancelled) return UiEvent::Disconnected{};
  if (outcome) return outcome_event(*outcome);
  return UiEvent::ConnectionFailed{failure};
}

}  // namespace

TabChannels make_tab_channels() {
  return TabChannels{make_frames_channel(), transport::make_unbounded_channel<UiEvent>(),
                     transport::make_unbounded_channel<UiCommand>()};
}

void run_network_thread(NetworkThreadArgs args) {
  EventSender events = args.events;
  UiEvent event = run_attempt(args);
  log_net.debug("connection attempt over", ovrin::log::kv("event", event.index()));
  (void)events.send(std::move(event));
}

namespace {

// Threads started and not yet returned.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

LiveThreads& live_threads() {
  // Never destroyed: a thread may still leave after static destruction began.
  static auto* live = new LiveThreads;
  return *live;
}

void count_thread(int delta) {
  auto& live = live_threads();
  {
    const std::lock_guard lock(live.mutex);
    live.count += delta;
  }
  live.changed.notify_all();
}

}  // namespace

void start_network_thread_with(NetworkThreadArgs args, const DetachedThreadStarter& start) {
  EventSender events = args.events;
  auto shared = std::make_shared<NetworkThreadArgs>(std::move(args));
  count_thread(+1);
  try {
    start([shared] {
      ::pthread_setname_np(::pthread_self(), "ovrin-net");
      run_network_thread(std::move(*shared));
      count_thread(-1);
    });
  } catch (const std::system_error& e) {
    count_thread(-1);
    (void)events.send(UiEvent::ConnectionFailed{"cannot start network thread: " + e.code().message()});
  }
}

bool wait_for_network_threads(std::chrono::milliseconds limit) {
  auto& live = live_threads();
  std::unique_lock lock(live.mutex);
  return live.changed.wait_for(lock, limit, [&] { return live.count == 0; });
}

void start_network_thread(NetworkThreadArgs args) {
  start_network_thread_with(std::move(args), [](std::function<void()> body) { std::thread(std::move(body)).detach(); });
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ovrin::net
