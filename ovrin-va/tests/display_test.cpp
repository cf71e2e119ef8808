/*
 * Checks open_va_display against FakeVa. It covers how each opening failure is reported and
 * cleaned up, and the order of the libva calls. It also covers the vendor string made into valid
 * UTF-8 and a shared display that terminates only when its last holder goes. The remaining checks
 * cover libva messages routed into the log and the text of va_check failures.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ovrin-va/display.hpp"
#include "ovrin-va/fake_va.hpp"
#include "va_test_support.hpp"

namespace ovrin::va {
namespace {

using testing::capture_log;

// Any node that opens read-write will do: the fake never looks at it.
constexpr const char* node = "/dev/null";

TEST(VaDisplayOpen, MissingNodeIsAnIoError) {
  FakeVa fake;
  // The node is opened before any libva call, so a missing node gives the OS error text and leaves
  // the fake untouched.
  auto display = open_va_display("/nonexistent/renderD128", fake.api());
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().text(), "io: No such file or directory");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(VaDisplayOpen, NoDisplayForTheNode) {
  FakeVa fake;
  fake.no_display = true;
  auto display = open_va_display(node, fake.api());
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().text(), "no VA-API device: vaGetDisplayDRM failed on /dev/null");
}

TEST(VaDisplayOpen, FailedInitialiseTerminatesAndNamesTheCall) {
  FakeVa fake;
  fake.fail("vaInitialize", VA_STATUS_ERROR_UNKNOWN);
  auto display = open_va_display(node, fake.api());
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().text(),
            fmt::format("no VA-API device: /dev/null: vaInitialize: {} (0xffffffff)",
                        vaErrorStr(VA_STATUS_ERROR_UNKNOWN)));
  EXPECT_TRUE(fake.terminated);
  // The handlers were in place before initialising.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"vaGetDisplayDRM", "vaSetErrorCallback",
                                                  "vaSetInfoCallback", "vaInitialize",
                                                  "vaTerminate"}));
}

TEST(VaDisplayOpen, LogsTheDisplayAndTerminatesOnceWhenTheLastHolderGoes) {
  FakeVa fake;
  // The lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  fake.vendor = "Intel iHD driver \xff";
  Result<SharedVaDisplay> display;
  const std::string out =
      capture_log("info", [&] { display = open_va_display(node, fake.api()); });
  ASSERT_TRUE(display) << display.error().text();
  EXPECT_EQ((*display)->vendor, "Intel iHD driver \xEF\xBF\xBD");
  EXPECT_EQ((*display)->major, 1);
  EXPECT_EQ((*display)->minor, 17);
  EXPECT_NE(out.find("ovrin_va::display: va-api display vendor="), std::string::npos) << out;
  EXPECT_NE(out.find("major=1 minor=17 node=/dev/null"), std::string::npos) << out;

  // A copy shares the display, so dropping one holder leaves it initialised, and only the second
  // reset calls vaTerminate.
  SharedVaDisplay second = *display;
  display->reset();
  EXPECT_FALSE(fake.terminated);
  second.reset();
  EXPECT_TRUE(fake.terminated);
  EXPECT_TRUE(fake.bad_destroys.empty());
}

TEST(VaDisplayOpen, LibvaMessagesGoToTheLogWithoutTrailingWhiteSpace) {
  FakeVa fake;
  auto display = open_va_display(node, fake.api());
  ASSERT_TRUE(display);
  ASSERT_NE(fake.error_callback, nullptr);
  ASSERT_NE(fake.info_callback, nullptr);
  const std::string out = capture_log("debug", [&] {
    fake.error_callback(nullptr, "driver trouble\n");
    // The tab and the U+3000 ideographic space both count as trailing White_Space. Errors log at
    // warning level and info messages at debug, and a message of only white space is logged empty.
    fake.info_callback(nullptr, "driver info \xE3\x80\x80\t\n");
    fake.info_callback(nullptr, " \n");
  });
  EXPECT_NE(out.find(" warning libva: driver trouble\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" debug libva: driver info\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" debug libva: \n"), std::string::npos) << out;
}

TEST(VaCheck, SuccessAndFailure) {
  EXPECT_TRUE(va_check(VA_STATUS_SUCCESS, "vaSyncSurface"));
  auto failed = va_check(VA_STATUS_ERROR_INVALID_SURFACE, "vaSyncSurface");
  ASSERT_FALSE(failed);
  // The text is the call name, libva's own message and the status in hex.
  EXPECT_EQ(failed.error().text(), fmt::format("vaSyncSurface: {} (0x6)",
                                               vaErrorStr(VA_STATUS_ERROR_INVALID_SURFACE)));
}

}  // namespace
}  // namespace ovrin::va
