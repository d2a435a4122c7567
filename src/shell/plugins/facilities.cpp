/*
 * Factory functions that build each facility with its dependencies; start-up calls them in its own
 * order and registers what they return.
 */
#include "shell/plugins/facilities.hpp"

#include "core/log.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/global_shortcut.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/notification.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/shell_open.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"

namespace heathstall::shell {

std::unique_ptr<Facility> log_facility(const std::filesystem::path& logs_dir) {
  // Side effect at creation: file logging starts here, before the facility is registered or any
  // log command arrives.
  core::log::init_plain_log(logs_dir);
  return std::make_unique<LogFacility>();
}
// The opener and the shell facility each get their own desktop_launcher() result.
std::unique_ptr<Facility> opener_facility() { return std::make_unique<OpenerFacility>(desktop_launcher()); }
std::unique_ptr<Facility> updater_facility(core::Runtime& runtime) {
  return std::make_unique<UpdaterFacility>(runtime);
}
std::unique_ptr<Facility> shell_facility() { return std::make_unique<ShellOpenFacility>(desktop_launcher()); }
std::unique_ptr<Facility> notification_facility() {
  // Notifications are sent over the session bus under the application name given here.
  return std::make_unique<NotificationFacility>(session_bus_sender("HeathStall"));
}
std::unique_ptr<Facility> store_facility(core::Runtime& runtime) { return std::make_unique<StoreFacility>(runtime); }
std::unique_ptr<Facility> os_facility() { return std::make_unique<OsFacility>(); }
std::unique_ptr<Facility> global_shortcut_facility() { return std::make_unique<GlobalShortcutFacility>(); }
std::unique_ptr<Facility> deep_link_facility() { return std::make_unique<DeepLinkFacility>(); }

}  // namespace heathstall::shell
