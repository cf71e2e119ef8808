#pragma once
// One connection attempt of a tab on its own thread "ovrin-net": connect (through ssh or,
// in development, TCP), run the session, report exactly one outcome event, release
// everything. The window creates the three channels and keeps their other ends.
//
//   auto channels = make_tab_channels();
//   AttemptCancel cancel;
//   start_network_thread(NetworkThreadArgs{std::move(channels.frames.sender),
//       std::move(channels.events.sender), TcpAddress{"127.0.0.1:7000"},
//       std::move(channels.commands.receiver), publisher.subscribe(), VideoTier::Gpu, cancel});
//   ... poll channels.frames.receiver and channels.events.receiver ...
//   cancel.fire();  // closing the tab

#include <optional>
#include <string>
#include <variant>

#include <ovrin-proto/wire_types.hpp>
#include <ovrin-transport/ssh.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "ovrin-net/attempt_cancel.hpp"
#include "ovrin-net/frames.hpp"
#include "ovrin-net/keymap_watch.hpp"
#include "ovrin-net/ui_command.hpp"
#include "ovrin-net/ui_event.hpp"

namespace ovrin::net {

using EventSender = transport::UnboundedSender<UiEvent>;
using EventReceiver = transport::UnboundedReceiver<UiEvent>;
using CommandSender = transport::UnboundedSender<UiCommand>;
using CommandReceiver = transport::UnboundedReceiver<UiCommand>;

// A development server's address as given to --connect: "IP:PORT", "[IPv6]:PORT" or
// "HOST:PORT".
struct TcpAddress {
  std::string address;
};

struct ConnectTarget : std::variant<transport::SshTarget, TcpAddress> {
  using variant::variant;
  using Ssh = transport::SshTarget;
  using Tcp = TcpAddress;
};

struct NetworkThreadArgs {
  FrameSender frames;
  EventSender events;
  ConnectTarget target;
  CommandReceiver commands;
  KeymapReceiver keymap;
  proto::VideoTier video = proto::VideoTier::Gpu;
  // Fired by the window to end this attempt at any stage.
  AttemptCancel cancel;
  // Set when the window cannot show GPU pictures (it cannot import dmabuf textures);
  // the reason the GPU tier is then not tried.
  std::optional<std::string> no_gpu_import;
};

// The three channels of one attempt.
struct TabChannels {
  FramesChannel frames;
  transport::UnboundedChannel<UiEvent> events;
  transport::UnboundedChannel<UiCommand> commands;
};

[[nodiscard]] TabChannels make_tab_channels();

// Starts a detached thread "ovrin-net" running `run_network_thread`. When the system
// refuses a thread the attempt ends at once with ConnectionFailed "cannot start network
// thread: {}".
void start_network_thread(NetworkThreadArgs args);

// The thread body: returns when the attempt is over and its outcome event was sent.
void run_network_thread(NetworkThreadArgs args);

// A write to a dead ssh child's pipe must fail, not kill the program: call this first
// in `main`, before any thread starts.
void ignore_sigpipe();

}  // namespace ovrin::net
