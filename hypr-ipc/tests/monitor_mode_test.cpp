/*
 * Tests how mode sizes are rounded for fractional scales and which commands the output helpers
 * send to the compositor. align_size_to_scale is checked against a table. The OutputCommands
 * fixture runs a FakeHyprland on the instance's .socket.sock that answers by command prefix. Each
 * test then compares the helper's result with the ordered list of commands the fake received.
 */
#include "hypr-ipc/monitor_mode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_hyprland.hpp"

namespace hypr::ipc {

// gtest finds this through argument-dependent lookup, so a failing ModeSize prints as WIDTHxHEIGHT
// instead of raw bytes.
void PrintTo(const ModeSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The rows show the rule: the step is the numerator of the scale written as a fraction with
// denominator at most 8, doubled if odd. Each side is rounded down to a multiple of the step,
// never below one step. For example, 1925 at 1.6 = 8/5 gives 1925 / 8 = 240.6, floored to 240, so
// 1920 rather than the nearer 1928.
TEST(AlignSizeToScale, TableOfScales) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    ModeSize want;
  };
  const Case cases[] = {
      {1921, 1081, 1.5F, {1920, 1080}},   // n = 2, step 3 doubled to 6
      {5, 5, 1.5F, {6, 6}},               // never below one step
      {1001, 701, 1.1F, {1001, 701}},     // no n up to 8: unchanged
      {1921, 1081, 1.0F, {1920, 1080}},   // step 2: even sides
      {1921, 1081, 2.0F, {1920, 1080}},   // step 2
      {1925, 1085, 1.25F, {1920, 1080}},  // n = 4, step 5 doubled to 10
      {1925, 1085, 1.6F, {1920, 1080}},   // n = 5, step 8
      {1925, 1085, 1.75F, {1918, 1078}},  // n = 4, step 7 doubled to 14
      {3, 1, 4.0F, {4, 4}},               // step 4, at least one step
      {2, 2, 1.5F, {6, 6}},               // the client's device-pixel step
      // Scales no caller passes: a step of 0, a negative step or no number at all
      // changes nothing instead of dividing by zero.
      {1921, 1081, 0.0F, {1921, 1081}},
      {1921, 1081, 0.00001F, {1921, 1081}},
      {1921, 1081, -1.0F, {1921, 1081}},
      {1921, 1081, kNaN, {1921, 1081}},
      {1921, 1081, kInf, {1921, 1081}},
      {1921, 1081, 3e9F, {1921, 1081}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " @" << c.scale);
    EXPECT_EQ(align_size_to_scale(c.w, c.h, c.scale), c.want);
  }
}

class OutputCommands : public ::testing::Test {
 protected:
  HyprInstance instance() const { return {"sig", dir_.path() / "sig"}; }
  // Answers each command with the reply of the first rule whose prefix it starts with.
  void serve(std::vector<std::pair<std::string, std::string>> rules) {
    // The old fake is destroyed and its socket file deleted before a new one takes the same path.
    // Because of this, received() of the new fake, and thus sent(), holds only commands sent since
    // this call.
    fake_.reset();
    std::filesystem::remove(dir_.path() / "sig" / ".socket.sock");
    fake_ = std::make_unique<testing::FakeHyprland>(
        dir_.path() / "sig" / ".socket.sock", [rules](std::string_view command) {
          for (const auto& [prefix, reply] : rules) {
            if (command.starts_with(prefix)) return std::optional<std::string>(reply);
          }
          // Unmatched commands get "unknown request", a reply that set_monitor_mode answers by
          // retrying with eval.
          return std::optional<std::string>("unknown request");
        });
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->received()) out.push_back(r.command);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeHyprland> fake_;
};

// A reply of " ok" plus a newline counts as success once trimmed. Any other reply becomes
// ErrorKind::Command, whose text quotes the command and the trimmed reply.
TEST_F(OutputCommands, ExpectOkTrimsTheReplyAndKeepsARefusal) {
  serve({{"output create", " ok\n"}, {"output remove", "no such output\n"}});
  EXPECT_TRUE(add_headless_output(instance(), "ovrin-1"));
  const auto removed = remove_output(instance(), "ovrin-1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ErrorKind::Command);
  EXPECT_EQ(removed.error().text(), "hyprctl `output remove ovrin-1` failed: no such output");
  EXPECT_EQ(sent(), (std::vector<std::string>{"output create headless ovrin-1",
                                              "output remove ovrin-1"}));
}

TEST_F(OutputCommands, MonitorModeFallsBackToTheNewerLanguageOnlyWhenKeywordsAreRefused) {
  const std::string keyword = "keyword monitor ovrin-1,1278x720@60,auto,1.5";
  const std::string eval =
      "eval hl.monitor({ output = \"ovrin-1\", mode = \"1278x720@60\", position = \"auto\", "
      "scale = 1.5 })";
  struct Case {
    const char* keyword_reply;
    std::vector<std::string> want_sent;
    bool ok;
  };
  const Case cases[] = {
      {"ok", {keyword}, true},
      {"unknown request", {keyword, eval}, true},
      {"config is non-legacy: use eval", {keyword, eval}, true},
      {"invalid monitor", {keyword}, false},
  };
  // serve runs on each iteration, so sent() holds only that case's commands. The eval form is
  // tried only after "unknown request" or the non-legacy message, while "invalid monitor" fails at
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword_reply);
    serve({{"keyword", c.keyword_reply}, {"eval", "ok"}});
    const auto set = set_monitor_mode(instance(), "ovrin-1", 1278, 720, 1.5F, 60);
    EXPECT_EQ(static_cast<bool>(set), c.ok);
    EXPECT_EQ(sent(), c.want_sent);
  }
  // Scale 1.0 is written as 1 in the keyword command, just as 1.5 stays 1.5.
  serve({{"keyword", "ok"}});
  EXPECT_TRUE(set_monitor_mode(instance(), "ovrin-3", 1920, 1080, 1.0F, 60));
  EXPECT_EQ(sent(), (std::vector<std::string>{"keyword monitor ovrin-3,1920x1080@60,auto,1"}));
}

}  // namespace
}  // namespace hypr::ipc
