// The notification facility ("notification" group): desktop notifications
// through the freedesktop notification service on the session bus. Desktop
// notifications need no permission here, so every permission query answers
// granted. Where no notification service runs, notify is refused with the
// bus's error; nothing waits for long.
//
// The title goes as the plain-text summary. The body is text too: a server
// that reads markup in bodies (capability "body-markup", or one that does not
// answer GetCapabilities) gets it escaped, so "<", "&", "<b>" or "<a href=…>"
// in a teammate's message show as written, neither formatted nor a link.
//
// Threading: main thread, like every facility.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;  // a sound name from the sound theme
};

// Reads {title, body?, sound?}, at the top level or under "options".
std::expected<DesktopNotification, std::string> notification_from_args(const core::Json& args);

using NotifyDone = std::function<void(std::expected<void, std::string>)>;
// Shows one notification; `done` runs on the main thread.
using NotificationSender = std::function<void(const DesktopNotification& notification, NotifyDone done)>;

// org.freedesktop.Notifications on the session bus, asynchronously.
NotificationSender session_bus_sender(std::string app_name);

class NotificationFacility final : public Facility {
 public:
  explicit NotificationFacility(NotificationSender sender) : sender_(std::move(sender)) {}
  std::string_view name() const override { return "notification"; }
  std::vector<std::string> groups() const override { return {"notification"}; }
  void handle(App& app, Call call) override;

 private:
  NotificationSender sender_;
};

}  // namespace heathstall::shell
