// The stand-in as a client sees it: a real Wayland socket, a real command socket.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "hypr-sim/sim_process.hpp"

namespace hypr::sim {
namespace {

// Sends one command the way Hyprland's own tool does: no terminator, write side left open,
// then reads to the end of the stream.
std::string ipc(const SimProcess& sim, std::string_view command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (sim.instance_dir() / ".socket.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // An empty command writes nothing, which leaves a bare connect.
  if (!command.empty()) {
    EXPECT_EQ(write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  }
  // The reply has no terminator, so reading goes on until the sim closes the connection; read
  // returning 0 or an error ends the loop.
  std::string reply;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return reply;
}

// A minimal Wayland client for the tests. It connects to the sim's display socket, collects every
// advertised global in one registry roundtrip, and binds globals by interface name and position.
struct Client {
  struct Global {
    std::string interface;
    std::uint32_t name;
    std::uint32_t version;
  };
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  std::vector<Global> globals;

  explicit Client(const SimProcess& sim) {
    display = wl_display_connect(sim.display_path().c_str());
    // On failure display stays nullptr, which each test checks before going on.
    if (display == nullptr) return;
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, this);
    // One roundtrip is enough for the initial globals to land in globals before the constructor
    // returns.
    wl_display_roundtrip(display);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  template <class T>
  T* bind(std::string_view interface, const wl_interface* type, std::uint32_t version, std::size_t index = 0) {
    for (const auto& g : globals) {
      if (g.interface == interface && index-- == 0) {
        return static_cast<T*>(wl_registry_bind(registry, g.name, type, version));
      }
    }
    return nullptr;
  }

  // Removals are ignored, so globals keeps every global ever announced.
  static constexpr wl_registry_listener kRegistryListener{
      .global =
          [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
            static_cast<Client*>(data)->globals.push_back({interface, name, version});
          },
      .global_remove = [](void*, wl_registry*, std::uint32_t) {},
  };
};

// Checks the JSON replies field by field against the outputs and the option given on the command
// line.
TEST(HyprSim, AnswersMonitorsAndOptionsLikeHyprland) {
  auto sim = SimProcess::start({"--output", "DP-1,1920x1080@60,scale=1.25", "--output",
                                "HDMI-A-1,1280x1024@75,transform=3,pos=-1024x0", "--output", "VIRT-1,640x480,disabled",
                                "--option", "ecosystem:enforce_permissions=int:1"});
  ASSERT_TRUE(sim) << sim.error();

  // A connection that closes without a command (as instance discovery does) is fine.
  for (int i = 0; i < 3; ++i) {
    // Three bare connects in a row; they must not show up among the recorded commands checked at
    // the end.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (sim->instance_dir() / ".socket.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  const auto monitors = nlohmann::json::parse(ipc(*sim, "j/monitors all"));
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0]["id"], 0);
  EXPECT_EQ(monitors[0]["name"], "DP-1");
  EXPECT_EQ(monitors[0]["width"], 1920);
  EXPECT_EQ(monitors[0]["height"], 1080);
  EXPECT_DOUBLE_EQ(monitors[0]["scale"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(monitors[0]["refreshRate"].get<double>(), 60.0);
  // No output is marked focused, so the first one is.
  EXPECT_EQ(monitors[0]["focused"], true);
  EXPECT_EQ(monitors[0]["dpmsStatus"], true);
  EXPECT_EQ(monitors[1]["x"], -1024);
  EXPECT_EQ(monitors[1]["transform"], 3);
  EXPECT_EQ(monitors[1]["focused"], false);
  EXPECT_EQ(monitors[2]["disabled"], true);
  // Without all, the disabled VIRT-1 is left out, giving 2 monitors.
  EXPECT_EQ(nlohmann::json::parse(ipc(*sim, "j/monitors")).size(), 2u);

  const auto option = nlohmann::json::parse(ipc(*sim, "j/getoption ecosystem:enforce_permissions"));
  EXPECT_EQ(option, (nlohmann::json{{"option", "ecosystem:enforce_permissions"}, {"int", 1}, {"set", true}}));
  // Errors come back as plain text rather than JSON.
  EXPECT_EQ(ipc(*sim, "j/getoption general:nonsense"), "no such option");
  EXPECT_EQ(ipc(*sim, "dispatch exit"), "unknown request");

  // Every command is recorded in arrival order, unknown ones included.
  EXPECT_EQ(sim->ipc_commands(), (std::vector<std::string>{"j/monitors all", "j/monitors",
                                                           "j/getoption ecosystem:enforce_permissions",
                                                           "j/getoption general:nonsense", "dispatch exit"}));
}

// Starts with a chosen signature and socket name and checks the lock file and socket. It then
// stops the process and expects a clean exit and a removed instance directory.
TEST(HyprSim, PublishesItsInstanceAndCleansUpOnSigterm) {
  auto sim = SimProcess::start({"--signature", "sim_test_sig", "--socket", "wayland-sim"});
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_EQ(sim->signature(), "sim_test_sig");
  EXPECT_EQ(sim->display(), "wayland-sim");
  // The lock file holds the process id on its first line and the Wayland socket name on its
  // second.
  std::ifstream lock(sim->instance_dir() / "hyprland.lock");
  std::string pid_line, socket_line;
  std::getline(lock, pid_line);
  std::getline(lock, socket_line);
  EXPECT_EQ(pid_line, std::to_string(sim->pid()));
  EXPECT_EQ(socket_line, "wayland-sim");
  EXPECT_TRUE(std::filesystem::exists(sim->display_path()));

  // Copied before stop, which is expected to remove the directory it names.
  const auto instance = sim->instance_dir();
  const auto status = sim->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(std::filesystem::exists(instance));
}

// An abrupt kill skips cleanup, so the command socket and lock file stay with no process behind
// them.
TEST(HyprSim, KilledStandInLeavesADeadInstanceBehind) {
  auto sim = SimProcess::start();
  ASSERT_TRUE(sim) << sim.error();
  sim->kill();
  EXPECT_TRUE(std::filesystem::exists(sim->instance_dir() / ".socket.sock"));
  EXPECT_TRUE(std::filesystem::exists(sim->instance_dir() / "hyprland.lock"));
}

TEST(HyprSim, WithoutRemovesDefaultAndRequestedGlobals) {
  // Requesting a global and then removing it leaves it out, removing default globals works the
  // same way, and the remaining globals stay.
  auto sim = SimProcess::start({"--global", "zwp_linux_dmabuf_v1", "--without", "zwp_linux_dmabuf_v1", "--without",
                                "ext_data_control_manager_v1", "--without", "wl_seat"});
  ASSERT_TRUE(sim) << sim.error();
  Client client(*sim);
  ASSERT_NE(client.display, nullptr);
  std::set<std::string> offered;
  for (const auto& g : client.globals) offered.insert(g.interface);
  EXPECT_FALSE(offered.contains("zwp_linux_dmabuf_v1"));
  EXPECT_FALSE(offered.contains("ext_data_control_manager_v1"));
  EXPECT_FALSE(offered.contains("wl_seat"));
  EXPECT_TRUE(offered.contains("ext_image_copy_capture_manager_v1"));
}

// Every command, whichever protocol file serves it, goes through the one control socket,
// one reply line per command line, and is recorded.
TEST(HyprSim, OneControlSocketServesEveryCommand) {
  // Data control is removed so that selection, which it would serve, becomes an unknown command.
  auto sim = SimProcess::start({"--without", "ext_data_control_manager_v1"});
  ASSERT_TRUE(sim) << sim.error();
  struct Case {
    std::string command, reply;
  };
  // Each reply is one line: ok, ok with fields for stats, or error: with a reason. The case
  // picture   still shows that extra spaces between words are tolerated.
  for (const auto& c : std::vector<Case>{
           {"seat-capabilities keyboard,pointer", "ok"},
           {"seat-capabilities", "error: usage: seat-capabilities keyboard,pointer,touch|none"},
           {"output-mode DP-1 1280x720", "ok"},
           {"output-mode DP-9 1280x720", "error: no output DP-9"},
           {"picture   still", "ok"},
           {"picture", "error: wrong arguments for `picture`"},
           {"stats", "ok ready=0 failed=0 sessions=0 cursor_sessions=0"},
           {"selection text/plain", "error: unknown command `selection text/plain`"},  // no data control
           {"", "error: empty command"},
       }) {
    auto reply = sim->control(c.command);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.command;
  }
  // Both picture commands are recorded, the refused one too, with arguments split into a JSON
  // array.
  const auto recorded = sim->requests("hypr_sim_control", "picture");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["args"], nlohmann::json::array({"still"}));
  // The Hyprland command socket answers Hyprland's commands only.
  EXPECT_TRUE(sim->requests("hyprland_ipc").empty());
}

TEST(HyprSim, RefusesBadOptions) {
  // Each argument list has one fault: an output without a size, a version too high, a global never
  // offered, removing a global that is not there, a signature holding a path, or an unknown flag.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--output", "DP-1"},
           {"--global", "wl_output@9"},
           {"--global", "wl_compositor"},
           {"--without", "zwp_linux_dmabuf_v1"},  // not offered by default
           {"--signature", "../escape"},
           {"--bogus"}}) {
    auto sim = SimProcess::start(args);
    EXPECT_FALSE(sim) << args[0];
  }
}

// Runs the program itself: its exit status and what it wrote on standard output.
std::pair<int, std::string> run_program(const std::string& args) {
  // Standard error is discarded and standard input is empty, so only what the program prints on
  // standard output is compared.
  const std::string command = std::string(HYPR_SIM_PROGRAM) + " " + args + " 2>/dev/null </dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  // A program ended by a signal reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HyprSim, CommandLineErrorsExitWithTwoAndVersionAnswers) {
  // Usage errors exit with status 2. Here --runtime-dir has no value after it, and wavy is refused
  // as a capture picture.
  for (const char* args : {"--output DP-1", "--global wl_output@9", "--bogus", "--runtime-dir", "--capture-picture wavy"}) {
    EXPECT_EQ(run_program(args).first, 2) << args;
  }
  for (const char* args : {"--version", "-V"}) {
    // The version output is exactly HYPR_SIM_VERSION and a newline, for both spellings.
    EXPECT_EQ(run_program(args), std::make_pair(0, std::string(HYPR_SIM_VERSION) + "\n")) << args;
  }
  const auto [status, help] = run_program("--help");
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("--version"), std::string::npos);
  // The help text must also list the control commands, here the cursor fail one with its exact
  // indentation.
  EXPECT_NE(help.find("  cursor fail REASON [COUNT]"), std::string::npos) << help;
}

// Records what the wl_output listener has seen for one output; done turns true on the done event.
struct OutputSeen {
  std::string name, description;
  std::int32_t width = 0, height = 0, refresh = 0, scale = 0, x = 0, y = 0, transform = 0;
  bool done = false;
};

// Binds outputs, seat, keyboard and shm from a real client, then checks both what the client
// received and what the sim recorded.
TEST(HyprSim, OffersOutputsSeatAndShmAndRecordsRequests) {
  auto sim = SimProcess::start({"--output", "DP-1,1920x1080@60,scale=1.25", "--output", "DP-2,1024x768,transform=1",
                                "--seat-capabilities", "keyboard,pointer"});
  ASSERT_TRUE(sim) << sim.error();
  Client client(*sim);
  ASSERT_NE(client.display, nullptr);

  std::map<std::string, std::uint32_t> versions;
  // Keyed by interface name, so the two wl_output globals collapse into one entry.
  for (const auto& g : client.globals) versions[g.interface] = g.version;
  // What a Hyprland session offers (the dmabuf global only on request).
  EXPECT_EQ(versions, (std::map<std::string, std::uint32_t>{{"wl_output", 4},
                                                            {"wl_seat", 7},
                                                            {"wl_shm", 1},
                                                            {"ext_output_image_capture_source_manager_v1", 1},
                                                            {"ext_image_copy_capture_manager_v1", 1},
                                                            {"zwp_virtual_keyboard_manager_v1", 1},
                                                            {"zwlr_virtual_pointer_manager_v1", 2},
                                                            {"ext_data_control_manager_v1", 1}}));

  // Outputs.
  static constexpr wl_output_listener kOutputListener{
      .geometry =
          [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
             const char*, const char*, std::int32_t transform) {
            auto* seen = static_cast<OutputSeen*>(data);
            seen->x = x;
            seen->y = y;
            seen->transform = transform;
          },
      .mode =
          [](void* data, wl_output*, std::uint32_t, std::int32_t w, std::int32_t h, std::int32_t refresh) {
            auto* seen = static_cast<OutputSeen*>(data);
            seen->width = w;
            seen->height = h;
            seen->refresh = refresh;
          },
      .done = [](void* data, wl_output*) { static_cast<OutputSeen*>(data)->done = true; },
      .scale = [](void* data, wl_output*, std::int32_t s) { static_cast<OutputSeen*>(data)->scale = s; },
      .name = [](void* data, wl_output*, const char* n) { static_cast<OutputSeen*>(data)->name = n; },
      .description = [](void* data, wl_output*, const char* d) { static_cast<OutputSeen*>(data)->description = d; },
  };
  // Both outputs are bound at version 4, which sends name and description; index 1 is the second
  // announced wl_output.
  OutputSeen first, second;
  auto* out1 = client.bind<wl_output>("wl_output", &wl_output_interface, 4, 0);
  auto* out2 = client.bind<wl_output>("wl_output", &wl_output_interface, 4, 1);
  wl_output_add_listener(out1, &kOutputListener, &first);
  wl_output_add_listener(out2, &kOutputListener, &second);

  // Seat and keyboard.
  struct SeatSeen {
    std::uint32_t caps = 0;
    std::string name;
    std::string keymap;
  } seat_seen;
  static constexpr wl_seat_listener kSeatListener{
      .capabilities = [](void* data, wl_seat*, std::uint32_t caps) { static_cast<SeatSeen*>(data)->caps = caps; },
      .name = [](void* data, wl_seat*, const char* name) { static_cast<SeatSeen*>(data)->name = name; },
  };
  static constexpr wl_keyboard_listener kKeyboardListener{
      .keymap =
          [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
              // The keymap arrives as a file descriptor. It is mapped read-only just long enough
              // to copy the text, and the descriptor is closed whatever the format.
              void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
              if (map != MAP_FAILED) {
                static_cast<SeatSeen*>(data)->keymap.assign(static_cast<const char*>(map), size);
                munmap(map, size);
              }
            }
            close(fd);
          },
      .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
      .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
      .key = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
      .modifiers = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t) {},
      .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
  };
  auto* seat = client.bind<wl_seat>("wl_seat", &wl_seat_interface, 7);
  wl_seat_add_listener(seat, &kSeatListener, &seat_seen);
  // This roundtrip delivers the seat's capabilities and name and the outputs' events. The keyboard
  // is requested after it, and its keymap arrives with the next roundtrip.
  wl_display_roundtrip(client.display);
  auto* keyboard = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(keyboard, &kKeyboardListener, &seat_seen);

  // A real pool: the stand-in maps the file.
  auto* shm = client.bind<wl_shm>("wl_shm", &wl_shm_interface, 1);
  // A memory file of exactly 64 by 64 four-byte pixels, 16384 bytes, so the pool passes the sim's
  // file-size check and a buffer with stride 256 fills it.
  const int fd = memfd_create("sim-test", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(fd, 64 * 64 * 4), 0);
  auto* pool = wl_shm_create_pool(shm, fd, 64 * 64 * 4);
  auto* buffer = wl_shm_pool_create_buffer(pool, 0, 64, 64, 256, WL_SHM_FORMAT_XRGB8888);
  close(fd);
  // The roundtrip flushes the pool and buffer requests; an error of 0 means the sim raised no
  // protocol error for them.
  ASSERT_NE(wl_display_roundtrip(client.display), -1);
  EXPECT_EQ(wl_display_get_error(client.display), 0);

  EXPECT_EQ(first.name, "DP-1");
  EXPECT_EQ(first.description, "hypr-sim DP-1");
  EXPECT_EQ(first.width, 1920);
  EXPECT_EQ(first.height, 1080);
  // Refresh on wl_output is in millihertz, so 60 Hz is 60000.
  EXPECT_EQ(first.refresh, 60000);
  EXPECT_EQ(first.scale, 2);  // whole scales only on wl_output
  EXPECT_TRUE(first.done);
  EXPECT_EQ(second.name, "DP-2");
  EXPECT_EQ(second.transform, 1);
  EXPECT_EQ(second.x, 1536);  // right of DP-1's logical 1536 pixels
  EXPECT_EQ(seat_seen.caps, 3u);
  EXPECT_EQ(seat_seen.name, "seat0");
  EXPECT_NE(seat_seen.keymap.find("xkb_keymap"), std::string::npos);

  // Every request is in the record, in order, with its arguments.
  const auto binds = sim->requests("wl_registry", "bind");
  // Four binds in order: two outputs, the seat, then shm.
  ASSERT_EQ(binds.size(), 4u);
  EXPECT_EQ(binds[0]["args"][1], "wl_output");
  EXPECT_EQ(binds[0]["args"][2], 4);
  const auto buffers = sim->requests("wl_shm_pool", "create_buffer");
  ASSERT_EQ(buffers.size(), 1u);
  // The first argument is the new buffer's object id, taken from the record itself since its value
  // is not fixed here.
  EXPECT_EQ(buffers[0]["args"], (nlohmann::json{buffers[0]["args"][0], 0, 64, 64, 256, WL_SHM_FORMAT_XRGB8888}));
  ASSERT_EQ(sim->requests("wl_seat", "get_keyboard").size(), 1u);
  // The t_ns timestamps order the records, so the pool must have been created after the first
  // bind.
  EXPECT_GT(sim->requests("wl_shm", "create_pool").at(0)["t_ns"].get<std::int64_t>(),
            binds.at(0)["t_ns"].get<std::int64_t>());

  wl_buffer_destroy(buffer);
  wl_shm_pool_destroy(pool);
  wl_shm_destroy(shm);
  wl_keyboard_release(keyboard);
  wl_seat_release(seat);
  wl_output_release(out1);
  wl_output_release(out2);
  wl_display_flush(client.display);
  // Releases reach the sim only after the flush, so the test waits for both to be recorded rather
  // than reading the record at once.
  EXPECT_EQ(sim->wait_for_requests("wl_output", "release", 2).size(), 2u);
}

// A 4096-byte file offered as a 1 MiB pool must be refused.
TEST(HyprSim, RefusesAShmPoolLargerThanItsFile) {
  auto sim = SimProcess::start();
  ASSERT_TRUE(sim) << sim.error();
  Client client(*sim);
  auto* shm = client.bind<wl_shm>("wl_shm", &wl_shm_interface, 1);
  const int fd = memfd_create("sim-test", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto* pool = wl_shm_create_pool(shm, fd, 1 << 20);
  close(fd);
  // The refusal is a protocol error, which kills the connection: the roundtrip fails and the
  // display reports EPROTO.
  EXPECT_EQ(wl_display_roundtrip(client.display), -1);
  EXPECT_EQ(wl_display_get_error(client.display), EPROTO);
  // Only the client-side proxies are freed here; the connection is already dead.
  wl_shm_pool_destroy(pool);
  wl_shm_destroy(shm);
}

// A client nobody here wrote lists every global at its version.
TEST(HyprSim, WaylandInfoSeesEveryGlobal) {
  auto sim = SimProcess::start({"--output", "DP-1,1920x1080,scale=1.25", "--output", "HDMI-A-1,1280x720", "--global",
                                "zwp_linux_dmabuf_v1@4", "--global", "wl_seat@5"});
  ASSERT_TRUE(sim) << sim.error();
  // The environment points wayland-info at this sim's runtime directory and socket, and standard
  // error is folded in so failures show in the message.
  const auto command = fmt::format("XDG_RUNTIME_DIR='{}' WAYLAND_DISPLAY='{}' wayland-info 2>&1",
                                   sim->runtime_dir().string(), sim->display());
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;

  std::map<std::string, std::vector<std::string>> seen;  // interface -> versions
  std::istringstream lines(out);
  std::string line;
  // Picks lines that carry both an interface and a version. For a line like interface: 'wl_seat',
  // version:  5, name: 3, the name sits between the quotes after the 12 characters of interface:
  // '. The version runs from after version: to the next comma, with leading spaces trimmed to give
  // 5.
  while (std::getline(lines, line)) {
    const auto iface = line.find("interface: '");
    const auto ver = line.find("version: ");
    if (iface == std::string::npos || ver == std::string::npos) continue;
    const auto start = iface + 12;
    auto version = line.substr(ver + 9, line.find(',', ver) - ver - 9);
    version.erase(0, version.find_first_not_of(' '));
    seen[line.substr(start, line.find('\'', start) - start)].push_back(version);
  }
  // Each version is as requested: wl_seat 5 and dmabuf 4 come from --global, and the rest are as
  // offered by default. There are two entries for wl_output, one per output.
  EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                       {"wl_output", {"4", "4"}},
                       {"wl_seat", {"5"}},
                       {"wl_shm", {"1"}},
                       {"zwp_linux_dmabuf_v1", {"4"}},
                       {"ext_output_image_capture_source_manager_v1", {"1"}},
                       {"ext_image_copy_capture_manager_v1", {"1"}},
                       {"zwp_virtual_keyboard_manager_v1", {"1"}},
                       {"zwlr_virtual_pointer_manager_v1", {"2"}},
                       {"ext_data_control_manager_v1", {"1"}}}))
      << out;
  EXPECT_NE(out.find("DP-1"), std::string::npos) << out;
  EXPECT_NE(out.find("HDMI-A-1"), std::string::npos) << out;
}

}  // namespace
}  // namespace hypr::sim
