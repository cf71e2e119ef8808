// A failure keeps the component error it began as, typed, under any context added later.

#include <gtest/gtest.h>

#include <string>

#include "failure.hpp"

namespace ovrin::server {
namespace {

// A component error with a kind and a text(); its text becomes the innermost part of the failure's
// messages.
struct DiskError {
  enum class Kind { Full, Gone } kind;
  std::string detail;
  [[nodiscard]] std::string text() const { return "disk: " + detail; }
};
struct OtherError {
  [[nodiscard]] std::string text() const { return "other"; }
};

TEST(ServerFailure, TheComponentErrorStaysTheTypedCauseUnderItsContexts) {
  // Contexts wrap from the inside out: "save", added last, comes first in full_text.
  const Failure failure =
      Failure::caused_by(DiskError{DiskError::Kind::Gone, "sda1 vanished"}).context("write").context("save");
  ASSERT_NE(failure.cause<DiskError>(), nullptr);
  EXPECT_EQ(failure.cause<DiskError>()->kind, DiskError::Kind::Gone);
  EXPECT_EQ(failure.cause<OtherError>(), nullptr);
  EXPECT_EQ(failure.full_text(), "save: write: disk: sda1 vanished");
  // The report heads with the outermost context and lists the rest under "Caused by", innermost
  // last.
  EXPECT_EQ(failure.report(), "Error: save\n\nCaused by:\n    write\n    disk: sda1 vanished\n");

  const Failure copy = failure;  // a copy keeps the cause too
  ASSERT_NE(copy.cause<DiskError>(), nullptr);
  EXPECT_EQ(copy.cause<DiskError>()->detail, "sda1 vanished");
}

// Built from a bare text, a failure has no typed cause, even with a context added.
TEST(ServerFailure, AFailureFromATextHasNoCause) {
  const Failure failure = Failure("no output DP-9").context("open output");
  EXPECT_EQ(failure.cause<DiskError>(), nullptr);
  EXPECT_EQ(failure.full_text(), "open output: no output DP-9");
}

}  // namespace
}  // namespace ovrin::server
