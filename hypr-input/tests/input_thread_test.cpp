// The virtual-input thread against the stand-in compositor, judged by what the stand-in
// recorded of the requests it received.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "hypr-input/input_thread.hpp"
#include "hypr-input/keymap.hpp"
#include "hypr-sim/sim_process.hpp"

namespace hypr::input {
namespace {

using hypr::sim::SimProcess;
using nlohmann::json;
using namespace std::chrono_literals;


// The requests on virtual keyboards and pointers, in arrival order.
std::vector<json> device_requests(const SimProcess& sim) {
  std::vector<json> out;
  for (auto& entry : sim.record()) {
    if (!entry.is_object()) continue;  // a line still being written
    const auto interface = entry.value("interface", "");
    if (interface == "zwp_virtual_keyboard_v1" || interface == "zwlr_virtual_pointer_v1") out.push_back(entry);
  }
  return out;
}

// Waits until the record satisfies `done`; returns the device requests then. The limit
// is only a safety net: a stand-in under a sanitizer on a loaded machine takes seconds to
// record a flood of requests.
std::vector<json> wait_for(const SimProcess& sim, const std::function<bool(const std::vector<json>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto requests = device_requests(sim);
  while (!done(requests) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    requests = device_requests(sim);
  }
  return requests;
}

bool has_request(const std::vector<json>& requests, std::string_view interface, std::string_view request) {
  return std::any_of(requests.begin(), requests.end(), [&](const json& r) {
    return r["interface"] == interface && r["request"] == request;
  });
}

// "request arg1 arg2 ..." with the timestamp (first argument) left out where it is one.
std::string brief(const json& r) {
  std::string text = r["request"].get<std::string>();
  const auto& args = r["args"];
  const bool timed = text == "key" || text == "motion_absolute" || text == "button" || text == "axis" ||
                     text == "axis_stop" || text == "axis_discrete";
  for (std::size_t i = timed ? 1 : 0; i < args.size(); ++i) {
    text += ' ';
    text += args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
  }
  return text;
}

std::vector<std::string> briefs_of(const std::vector<json>& requests, std::string_view object) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r["object"] == object && r["request"] != "keymap_data") out.push_back(brief(r));
  }
  return out;
}

// Records the status reports of a thread.
struct Statuses {
  std::mutex mutex;
  std::vector<std::optional<std::string>> seen;
  InputStatus callback() {
    return [this](std::optional<std::string> text) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(text));
    };
  }
  std::vector<std::optional<std::string>> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

struct Running {
  SimProcess sim;
  hypr::sim::ScopedEnv env;
};

// A stand-in with one 1920x1080 output DP-1 and the two managers.
Running start_sim(std::vector<std::string> extra = {}) {
  auto sim = SimProcess::start(std::move(extra));
  if (!sim) throw std::runtime_error(sim.error());
  auto env = sim->client_env();
  return Running{std::move(*sim), std::move(env)};
}

TEST(InputThread, KeymapUploadMotionClampAndAxes) {
  auto run = start_sim();
  const auto text = keymap_text_from_names({"", "", "de", "", std::nullopt});
  ASSERT_TRUE(text) << text.error().text();
  Statuses statuses;
  auto handle = spawn_input({"DP-1", {}, *text}, statuses.callback());
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(statuses.get(), (std::vector<std::optional<std::string>>{std::nullopt}));

  ASSERT_TRUE(handle->send_motion(-5, 20.5));
  ASSERT_TRUE(handle->send_motion(5000, 1079.4));
  ASSERT_TRUE(handle->send_motion(std::nan(""), 3));
  ASSERT_TRUE(handle->send_input(cmd::Axis{0, 15.0, 1, false}));
  ASSERT_TRUE(handle->send_input(cmd::Axis{1, 0, std::nullopt, true}));
  // Distances past the fixed-point range are clamped to it; ones that are not numbers are
  // dropped whole.
  ASSERT_TRUE(handle->send_input(cmd::Axis{0, -1e300, std::nullopt, false}));
  ASSERT_TRUE(handle->send_input(cmd::Axis{1, 1e9, 3, false}));
  ASSERT_TRUE(handle->send_input(cmd::Axis{0, std::nan(""), 1, false}));
  ASSERT_TRUE(handle->send_input(cmd::Axis{0, std::numeric_limits<double>::infinity(), std::nullopt, false}));
  ASSERT_TRUE(handle->send_input(cmd::Extent{0, 600}));
  ASSERT_TRUE(handle->send_motion(10, 700));
  const auto requests = wait_for(run.sim, [](const auto& r) {
    return std::count_if(r.begin(), r.end(), [](const json& e) { return e["request"] == "motion_absolute"; }) >= 4;
  });

  // The keymap arrived whole: format 1, the text and its NUL.
  const auto data = std::find_if(requests.begin(), requests.end(),
                                 [](const json& r) { return r["request"] == "keymap_data"; });
  ASSERT_NE(data, requests.end());
  EXPECT_EQ((*data)["args"][0], 1);
  EXPECT_EQ((*data)["args"][1], text->size() + 1);
  EXPECT_EQ((*data)["args"][2].get<std::string>(), *text + std::string(1, '\0'));

  // The pointer bound to the output carries everything, each event closed by a frame.
  const auto bound = std::find_if(requests.begin(), requests.end(),
                                  [](const json& r) { return r["request"] == "motion_absolute"; });
  ASSERT_NE(bound, requests.end());
  EXPECT_EQ(briefs_of(requests, (*bound)["object"].get<std::string>()),
            (std::vector<std::string>{"motion_absolute 0 21 1920 1080", "frame", "motion_absolute 1919 1079 1920 1080",
                                      "frame", "motion_absolute 0 3 1920 1080", "frame", "axis_discrete 0 15.0 1",
                                      "axis_source 0", "frame", "axis_stop 1", "axis_source 1", "frame",
                                      "axis 0 -8388607.0", "axis_source 1", "frame", "axis_discrete 1 8388607.0 3",
                                      "axis_source 0", "frame", "motion_absolute 0 599 1 600", "frame"}));
  // It was made for the output, replacing the unbound pointer of the set-up.
  const auto creations = run.sim.requests("zwlr_virtual_pointer_manager_v1");
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0]["request"], "create_virtual_pointer");
  EXPECT_EQ(creations[1]["request"], "create_virtual_pointer_with_output");
  EXPECT_TRUE(creations[1]["args"][1].get<std::string>().starts_with("wl_output@"));
}

TEST(InputThread, KeysHeldOnceAndModifiersFollow) {
  auto run = start_sim();
  auto handle = spawn_input({"DP-1", {}, std::nullopt}, [](auto) {});
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_TRUE(handle->send_key(42, true));   // Left Shift
  ASSERT_TRUE(handle->send_key(42, true));   // again: a second press, held once
  ASSERT_TRUE(handle->send_key(30, true));
  ASSERT_TRUE(handle->send_key(30, false));
  ASSERT_TRUE(handle->send_key(42, false));  // one release frees it
  ASSERT_TRUE(handle->send_input(cmd::Locks{true, false}));
  ASSERT_TRUE(handle->release_all_input());
  const auto requests = wait_for(run.sim, [](const auto& r) { return has_request(r, "zwlr_virtual_pointer_v1", "frame"); });
  const auto keyboard = std::find_if(requests.begin(), requests.end(), [](const json& r) { return r["request"] == "key"; });
  ASSERT_NE(keyboard, requests.end());
  // Shift is bit 0 and Lock bit 1 in the default keymap; nothing is held at ReleaseAll,
  // which still sends zero modifiers.
  EXPECT_EQ(briefs_of(requests, (*keyboard)["object"].get<std::string>()),
            (std::vector<std::string>{"keymap 1 fd " + std::to_string(default_keymap()->text.size() + 1), "key 42 1",
                                      "modifiers 1 0 0 0", "key 42 1", "key 30 1", "key 30 0", "key 42 0",
                                      "modifiers 0 0 0 0", "modifiers 0 0 2 0", "modifiers 0 0 0 0"}));
}

TEST(InputThread, KeymapChangeCarriesHeldShiftAndRetiresTheOldKeyboard) {
  auto run = start_sim();
  auto handle = spawn_input({"DP-1", {}, std::nullopt}, [](auto) {});
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_TRUE(handle->send_key(42, true));
  const auto german = keymap_text_from_names({"", "", "de", "", std::nullopt});
  ASSERT_TRUE(german);
  ASSERT_TRUE(handle->send_input(cmd::Keymap{*german}));
  ASSERT_TRUE(handle->send_input(cmd::Keymap{*german}));  // the same text: nothing
  auto requests = wait_for(run.sim, [](const auto& r) {
    return std::count_if(r.begin(), r.end(), [](const json& e) { return e["request"] == "keymap_data"; }) == 2 &&
           std::count_if(r.begin(), r.end(), [](const json& e) { return e["request"] == "modifiers"; }) == 3;
  });
  std::vector<std::string> keyboards;
  for (const auto& r : requests) {
    if (r["request"] == "keymap_data") keyboards.push_back(r["object"]);
  }
  ASSERT_EQ(keyboards.size(), 2u);
  EXPECT_EQ(briefs_of(requests, keyboards[0]),
            (std::vector<std::string>{"keymap 1 fd " + std::to_string(default_keymap()->text.size() + 1), "key 42 1",
                                      "modifiers 1 0 0 0", "key 42 0", "modifiers 0 0 0 0"}));
  EXPECT_EQ(briefs_of(requests, keyboards[1]),
            (std::vector<std::string>{"keymap 1 fd " + std::to_string(german->size() + 1), "key 42 1",
                                      "modifiers 1 0 0 0"}));

  // The old keyboard goes with the first command a second after the change.
  std::this_thread::sleep_for(1050ms);
  ASSERT_TRUE(handle->send_motion(1, 1));
  requests = wait_for(run.sim, [&](const auto& r) { return has_request(r, "zwp_virtual_keyboard_v1", "destroy"); });
  EXPECT_EQ(briefs_of(requests, keyboards[0]).back(), "destroy");
}

TEST(InputThread, DroppingTheHandleReleasesWhatIsHeld) {
  auto run = start_sim();
  {
    auto handle = spawn_input({"DP-1", {}, std::nullopt}, [](auto) {});
    ASSERT_TRUE(handle) << handle.error().text();
    ASSERT_TRUE(handle->send_key(30, true));
    ASSERT_TRUE(handle->send_button(272, true));
  }
  // Until the pointer that took the press is destroyed: counting destroys is not enough, as
  // a mode event of the bound output may replace the pointer before the press arrives.
  const auto requests = wait_for(run.sim, [](const auto& r) {
    const auto pressed = std::find_if(r.begin(), r.end(), [](const json& e) { return e["request"] == "button"; });
    return pressed != r.end() && std::any_of(pressed, r.end(), [&](const json& e) {
             return e["object"] == (*pressed)["object"] && e["request"] == "destroy";
           });
  });
  const auto key = std::find_if(requests.begin(), requests.end(), [](const json& r) { return r["request"] == "key"; });
  const auto button =
      std::find_if(requests.begin(), requests.end(), [](const json& r) { return r["request"] == "button"; });
  ASSERT_NE(key, requests.end());
  ASSERT_NE(button, requests.end());
  auto keyboard = briefs_of(requests, (*key)["object"].get<std::string>());
  keyboard.erase(keyboard.begin());  // the keymap
  EXPECT_EQ(keyboard, (std::vector<std::string>{"key 30 1", "key 30 0", "modifiers 0 0 0 0", "modifiers 0 0 0 0",
                                                "destroy"}));
  EXPECT_EQ(briefs_of(requests, (*button)["object"].get<std::string>()),
            (std::vector<std::string>{"button 272 1", "frame", "button 272 0", "frame", "frame", "destroy"}));
}

TEST(InputThread, AFloodOfMotionsWaitsForTheCompositorInsteadOfBreaking) {
  auto run = start_sim();
  Statuses statuses;
  auto handle = spawn_input({"DP-1", {}, std::nullopt}, statuses.callback());
  ASSERT_TRUE(handle) << handle.error().text();
  constexpr int kMotions = 20000;  // far more than the socket and libwayland's buffer hold
  for (int i = 0; i < kMotions; ++i) ASSERT_TRUE(handle->send_motion(i % 1920, 5));
  ASSERT_TRUE(handle->send_key(30, true));
  const auto requests = wait_for(run.sim, [](const auto& r) { return has_request(r, "zwp_virtual_keyboard_v1", "key"); });
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["request"] == "motion_absolute"; }),
            kMotions);
  EXPECT_EQ(statuses.get().size(), 1u);  // ready, and no failure since
}

TEST(InputThread, AModeChangeOfTheBoundOutputRebindsThePointer) {
  auto run = start_sim({"--output", "DP-1,1920x1080@60", "--output", "DP-2,1280x720@60"});
  auto handle = spawn_input({"DP-1", {}, std::nullopt}, [](auto) {});
  ASSERT_TRUE(handle) << handle.error().text();
  ASSERT_TRUE(handle->send_button(272, true));
  wait_for(run.sim, [](const auto& r) { return has_request(r, "zwlr_virtual_pointer_v1", "button"); });
  auto reply = run.sim.control("output-mode DP-2 800x600");  // not ours: nothing happens
  ASSERT_TRUE(reply && *reply == "ok") << (reply ? *reply : reply.error());
  reply = run.sim.control("output-mode DP-1 1920x1080,scale=2");
  ASSERT_TRUE(reply && *reply == "ok") << (reply ? *reply : reply.error());
  const auto creations = [&] { return run.sim.requests("zwlr_virtual_pointer_manager_v1"); };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (creations().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(creations().size(), 3u);  // unbound, bound at start, bound again
  EXPECT_EQ(creations()[2]["args"][1], creations()[1]["args"][1]);  // the same output
  ASSERT_TRUE(handle->send_motion(5000, 5000));
  const auto requests = wait_for(run.sim, [](const auto& r) { return has_request(r, "zwlr_virtual_pointer_v1", "motion_absolute"); });
  // Object ids are reused, so the new pointer's requests are those after its creation.
  const auto created = creations()[2];
  const auto object = "zwlr_virtual_pointer_v1@" + std::to_string(created["args"][2].get<int>());
  std::vector<json> later;
  std::copy_if(requests.begin(), requests.end(), std::back_inserter(later),
               [&](const json& r) { return r["t_ns"] > created["t_ns"]; });
  // The held button is pressed again on the new pointer; the extent stays as it was.
  EXPECT_EQ(briefs_of(later, object),
            (std::vector<std::string>{"button 272 1", "frame", "motion_absolute 1919 1079 1920 1080", "frame"}));
}

TEST(InputThread, SetUpFailures) {
  struct Case {
    std::vector<std::string> sim_args;
    std::string output;
    std::optional<std::string> keymap;
    std::string error;
    std::optional<std::string> status;  // what the status callback heard
  };
  const std::vector<Case> cases{
      {{"--without", "zwp_virtual_keyboard_manager_v1"},
       "DP-1",
       std::nullopt,
       "input: compositor does not offer zwp_virtual_keyboard_manager_v1",
       std::nullopt},
      {{"--global", "zwlr_virtual_pointer_manager_v1@1"},
       "DP-1",
       std::nullopt,
       "input: compositor does not offer zwlr_virtual_pointer_manager_v1 v2",
       std::nullopt},
      {{"--without", "wl_seat"}, "DP-1", std::nullopt,
       "input: wayland: the requested global was not found in the registry", std::nullopt},
      {{}, "DP-1", "not a keymap", "input: xkb: cannot compile keymap text", std::nullopt},
      {{}, "dp-1", std::nullopt, "input: no output named dp-1", "no output named dp-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto sim = SimProcess::start(c.sim_args);
    ASSERT_TRUE(sim) << sim.error();
    auto env = sim->client_env();
    Statuses statuses;
    auto handle = spawn_input({c.output, {}, c.keymap}, statuses.callback());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind, ErrorKind::Input);
    EXPECT_EQ(handle.error().text(), c.error);
    if (c.status) {
      EXPECT_EQ(statuses.get(), (std::vector<std::optional<std::string>>{*c.status}));
    } else {
      EXPECT_TRUE(statuses.get().empty());
    }
  }
}

TEST(InputThread, CompositorGoneEndsTheThread) {
  auto run = start_sim();
  Statuses statuses;
  auto handle = spawn_input({"DP-1", {}, std::nullopt}, statuses.callback());
  ASSERT_TRUE(handle) << handle.error().text();
  run.sim.kill();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Result<void> sent;
  while ((sent = handle->send_key(30, true)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "input thread is gone");
  const auto seen = statuses.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]);
  ASSERT_TRUE(seen[1]);
  EXPECT_TRUE(seen[1]->starts_with("wayland: ")) << *seen[1];
}

}  // namespace
}  // namespace hypr::input
