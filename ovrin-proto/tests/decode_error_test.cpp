/*
 * Checks the text rendering of DecodeError values built by its factory functions, including errors
 * whose position or detail has been reset after construction.
 */
#include <ovrin-proto/decode_error.hpp>

#include <gtest/gtest.h>

namespace ovrin::proto {
namespace {

// The text names the kind, then the position, then the detail, leaving out what is
// not known.
TEST(DecodeErrorText, LeavesOutWhatIsNotKnown) {
  struct Case {
    DecodeError error;
    const char* text;
  };
  // The factory takes a position, so it is reset afterwards to test the forms without one.
  DecodeError bare_variant = DecodeError::unknown_variant(13, 0, {});
  bare_variant.position.reset();
  DecodeError unlabelled_missing = DecodeError::missing_value(2, "", 0);
  unlabelled_missing.detail.reset();
  unlabelled_missing.position.reset();
  DecodeError unplaced_missing = DecodeError::missing_value(0, "ServerMsg::Ping::t", 0);
  unplaced_missing.position.reset();
  // A CborInteger with the negative flag denotes -1 - n, so n = UINT64_MAX renders as
  // -18446744073709551616, which no int64 can hold. An empty detail leaves nothing after the
  // position.
  const Case cases[] = {
      {DecodeError::unknown_variant(13, 1, "ServerMsg"),
       "unknown enum variant 13 at position 1: ServerMsg"},
      {bare_variant, "unknown enum variant 13"},
      {DecodeError::missing_value(0, "ServerMsg::Ping::t", 0),
       "missing value at index 0 (ServerMsg::Ping::t) in map or array starting at position 0"},
      {unplaced_missing, "missing value at index 0 (ServerMsg::Ping::t)"},
      {unlabelled_missing, "missing value at index 2"},
      {DecodeError::message("expected Hello", std::nullopt), "expected Hello"},
      {DecodeError::overflow(CborInteger{UINT64_MAX, true}, 4, ""),
       "-18446744073709551616 overflows target type at position 4"},
      {DecodeError::end_of_input(9), "end of input bytes at position 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace ovrin::proto
