// The facilities that start-up registers, in its fixed order, each made with
// what it is given at registration.
//
// Threading: made and registered on the GTK thread before the App is built.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "shell/facility.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/vault.hpp"

namespace heathstall::shell {

// Plain log records also go to a file in `logs_dir` from registration on.
std::unique_ptr<Facility> log_facility(const std::filesystem::path& logs_dir);
std::unique_ptr<Facility> opener_facility();
// The updater's and the store's work runs on `runtime` (its tasks, its
// blocking pool), which must outlive the facility.
std::unique_ptr<Facility> updater_facility(core::Runtime& runtime);
std::unique_ptr<Facility> shell_facility();
std::unique_ptr<Facility> notification_facility();
std::unique_ptr<Facility> store_facility(core::Runtime& runtime);
std::unique_ptr<Facility> os_facility();
std::unique_ptr<Facility> global_shortcut_facility();

// SingleInstanceFacility and SecondInstanceCallback: shell/plugins/single_instance.hpp.

std::unique_ptr<Facility> deep_link_facility();

// VaultFacility and PasswordHasher: shell/plugins/vault.hpp.

}  // namespace heathstall::shell
