#include "notification.hpp"

#include <gtest/gtest.h>

namespace ovrin::server::notify {
namespace {

namespace state = clipboard::transfer_state;
using clipboard::TransferProgress;

TEST(NotificationFor, EachStateHasItsTexts) {
  struct Case {
    TransferProgress report;
    Notification expected;
  };
  const Case cases[] = {
      {{10485760, "photos", state::Running{}, 1572864, 0.0},
       {.summary = "Pasting photos", .body = "1.5 MiB of 10.0 MiB", .actions = {"cancel", "Cancel"},
        .value_hint = 15, .expire_timeout_ms = 0}},
      {{std::nullopt, "text", state::Running{}, 2048, 1024.0},
       {.summary = "Pasting text", .body = "2.0 KiB, 1.0 KiB/s", .actions = {"cancel", "Cancel"},
        .expire_timeout_ms = 0}},
      {{0, "empty", state::Running{}, 0, 0.0},
       {.summary = "Pasting empty", .body = "0 B of 0 B", .actions = {"cancel", "Cancel"}, .expire_timeout_ms = 0}},
      {{10485760, "photos", state::Done{}, 10485760, 0.0}, {.summary = "Pasted photos", .body = "10.0 MiB"}},
      {{10485760, "photos", state::Cancelled{}, 5, 0.0}, {.summary = "Paste of photos cancelled"}},
      {{std::nullopt, "PNG image", state::Failed{clipboard::TransferError::peer_gone()}, 5, 0.0},
       {.summary = "Paste of PNG image failed", .body = "the peer went away", .urgency_hint = 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_for(c.report, true), c.expected) << c.expected.summary;
  }
}

TEST(NotificationFor, BodiesAreEscapedForMarkupReaders) {
  // A file list refused for its paths fails the paste with the refusal's text.
  const auto refused = clipboard::TransferError::io(
      clipboard::IoError{std::make_error_code(std::errc::bad_message), "unsafe or duplicate path <b>&"});
  const TransferProgress failed{std::nullopt, "a <b>", state::Failed{refused}, 0, 0.0};
  const Notification escaped = notification_for(failed, true);
  EXPECT_EQ(escaped.body, "io: unsafe or duplicate path &lt;b&gt;&amp;");
  EXPECT_EQ(escaped.summary, "Paste of a <b> failed");  // summaries are never markup
  EXPECT_EQ(notification_for(failed, false).body, "io: unsafe or duplicate path <b>&");
  EXPECT_EQ(escape_markup("&amp; \"x\" 'y' ü"), "&amp;amp; \"x\" 'y' ü");
}

}  // namespace
}  // namespace ovrin::server::notify
