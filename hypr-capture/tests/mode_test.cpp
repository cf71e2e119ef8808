/*
 * Checks how the capture mode is resolved from a command-line option and the OVRIN_CAPTURE
 * variable. Each call runs with stderr captured under a warn log filter, so each case also states
 * how many values were ignored with a warning. Further tests pin the text of each Error kind and
 * the output size limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <ovrin-log/log.hpp>

#include "hypr-capture/config.hpp"
#include "hypr-capture/error.hpp"
#include "hypr-capture/mode.hpp"

namespace hypr::capture {
namespace {

// Sets or removes OVRIN_CAPTURE for one case and unsets it when destroyed, so no value carries
// into the next case or test.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) {
      ::setenv("OVRIN_CAPTURE", value, 1);
    } else {
      ::unsetenv("OVRIN_CAPTURE");
    }
  }
  ~EnvGuard() { ::unsetenv("OVRIN_CAPTURE"); }
};

std::string stderr_of(auto&& body) {
  // Initialising the log with a warn filter before capturing lets the ignoring warnings reach the
  // captured stderr.
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

TEST(CaptureMode, ResolvesOptionThenVariableThenAuto) {
  struct Case {
    std::optional<std::string> cli;
    const char* env;
    CaptureMode want;
    int warnings;
  };
  // A valid option wins; an option that is not an exact, case-sensitive, untrimmed match warns and
  // falls through to the variable, then to auto. Two bad values give two warnings, and a variable
  // that is not UTF-8 is treated as unset with no warning.
  const Case cases[] = {
      {"shm", "dmabuf", CaptureMode::Shm, 0},
      {"dmabuf", nullptr, CaptureMode::Dmabuf, 0},
      {"auto", "shm", CaptureMode::Auto, 0},
      {"SHM", "dmabuf", CaptureMode::Dmabuf, 1},  // bad option falls through to the variable
      {" shm", nullptr, CaptureMode::Auto, 1},
      {std::nullopt, "shm", CaptureMode::Shm, 0},
      {std::nullopt, "Dmabuf", CaptureMode::Auto, 1},
      {"x", "y", CaptureMode::Auto, 2},
      {std::nullopt, nullptr, CaptureMode::Auto, 0},
      {std::nullopt, "\xff\xfe", CaptureMode::Auto, 0},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    CaptureMode got{};
    const std::string out = stderr_of([&] {
      got = resolve_capture_mode(c.cli ? std::optional<std::string_view>(*c.cli) : std::nullopt);
    });
    EXPECT_EQ(got, c.want) << (c.cli ? *c.cli : "-") << " / " << (c.env ? c.env : "-");
    int warnings = 0;
    // Counts every occurrence of ignoring, searching again one past each match.
    for (auto pos = out.find("ignoring"); pos != std::string::npos; pos = out.find("ignoring", pos + 1)) ++warnings;
    EXPECT_EQ(warnings, c.warnings) << out;
  }
}

TEST(CaptureMode, WarningNamesTheSourceAndCarriesTheValue) {
  // Matching is case-sensitive, so Auto is refused, and the warning names the source passed in as
  // well as the value.
  const std::string out = stderr_of([] { EXPECT_FALSE(parse_capture_mode("Auto", "OVRIN_CAPTURE")); });
  EXPECT_NE(out.find("OVRIN_CAPTURE is not `auto`, `dmabuf` or `shm`; ignoring value=Auto"), std::string::npos)
      << out;
}

TEST(CaptureError, TextsFollowTheirKind) {
  EXPECT_EQ(Error::capture("memfd: x").text(), "capture: memfd: x");
  EXPECT_EQ(Error::gbm("open /dev/dri/renderD128: gone").text(), "gbm: open /dev/dri/renderD128: gone");
  EXPECT_EQ(Error::io("short").text(), "io: short");
  // Wayland errors carry no kind prefix.
  EXPECT_EQ(Error::wayland("compositor does not offer wl_shm").text(), "compositor does not offer wl_shm");
  EXPECT_EQ(Error::thread_gone().text(), "capture thread is gone");
}

TEST(CaptureLimit, RefusesOutputsPastEitherBound) {
  // 8,294,400 pixels is 3840 by 2160; each side is also held to 4096.
  const CaptureLimit headless{8'294'400, 4096};
  EXPECT_TRUE(check_capture_limit(3840, 2160, headless));
  // 4096 by 2025 is exactly 8,294,400 pixels and passes.
  EXPECT_TRUE(check_capture_limit(4096, 2025, headless));
  // Without a limit any size passes.
  EXPECT_TRUE(check_capture_limit(100000, 100000, std::nullopt));
  auto side = check_capture_limit(4097, 100, headless);
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().text(),
            "capture: output 4097x100 is past the capture limit of 4096 a side and 8294400 pixels");
  // 4096 by 2026 is 8,298,496 pixels, past the area bound though no side is too long.
  auto area = check_capture_limit(4096, 2026, headless);
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().kind, ErrorKind::Capture);
}

}  // namespace
}  // namespace hypr::capture
