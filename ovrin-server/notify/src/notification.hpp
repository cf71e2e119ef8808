#pragma once
// What the desktop is asked to show for one progress report: the arguments of a
// `Notify` call, apart from the id it replaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ovrin-clipboard/progress_report.hpp>

namespace ovrin::server::notify {

struct Notification {
  std::string app_name = "ovrin";
  std::string icon = "edit-paste-symbolic";
  std::string summary{};
  std::string body{};
  std::vector<std::string> actions{};          // key, label, key, label, ...
  std::optional<std::int32_t> value_hint{};    // "value": the percent, when known
  std::optional<std::uint8_t> urgency_hint{};  // "urgency": 2 is critical
  std::int32_t expire_timeout_ms = -1;       // 0 never expires, -1 the service's default
  bool operator==(const Notification&) const = default;
};

// The notification of one report. `escape_body` is set unless the service said it shows
// bodies as plain text: failure texts carry the peer's file names.
[[nodiscard]] Notification notification_for(const clipboard::TransferProgress& report, bool escape_body);

// `&`, `<` and `>` as entities, so a markup-reading service shows the text as written.
[[nodiscard]] std::string escape_markup(std::string_view text);

}  // namespace ovrin::server::notify
