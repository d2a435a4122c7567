#include "shell/plugins/facilities.hpp"

#include "core/log.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"

namespace heathstall::shell {
namespace {

std::unique_ptr<Facility> pending(std::string name) {
  std::vector<std::string> groups{name};
  return std::make_unique<UnavailableFacility>(std::move(name), std::move(groups));
}

}  // namespace

std::unique_ptr<Facility> log_facility(const std::filesystem::path& logs_dir) {
  core::log::init_plain_log(logs_dir);
  return std::make_unique<LogFacility>();
}
std::unique_ptr<Facility> opener_facility() { return pending("opener"); }
std::unique_ptr<Facility> updater_facility() { return std::make_unique<UpdaterFacility>(); }
std::unique_ptr<Facility> shell_facility() { return pending("shell"); }
std::unique_ptr<Facility> notification_facility() { return pending("notification"); }
std::unique_ptr<Facility> store_facility() { return std::make_unique<StoreFacility>(); }
std::unique_ptr<Facility> os_facility() { return std::make_unique<OsFacility>(); }
std::unique_ptr<Facility> global_shortcut_facility() { return pending("global-shortcut"); }
std::unique_ptr<Facility> deep_link_facility() { return pending("deep-link"); }

}  // namespace heathstall::shell
