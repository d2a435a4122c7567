// The user's per-application folders.
//
// "Roaming application data" is $XDG_CONFIG_HOME (default ~/.config) and
// "local application data" is $XDG_DATA_HOME (default ~/.local/share). A
// folder that neither its variable nor HOME gives as an absolute path cannot be
// resolved.
//
// Threading: every function may be called from any thread (the environment is
// read, never written).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace heathstall::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::expected<std::filesystem::path, std::string> roaming_app_data() const = 0;
  virtual std::expected<std::filesystem::path, std::string> local_app_data() const = 0;
};

// Reads the XDG variables and HOME from the process environment at each call.
class XdgKnownFolders final : public KnownFolders {
 public:
  std::expected<std::filesystem::path, std::string> roaming_app_data() const override;
  std::expected<std::filesystem::path, std::string> local_app_data() const override;
};

// Resolves from an explicit environment (tests, and the logic shared with the
// real one).
std::expected<std::filesystem::path, std::string> resolve_xdg_folder(const std::map<std::string, std::string>& env,
                                                                     const std::string& variable,
                                                                     const std::filesystem::path& home_relative);

// Fixed folders (tests). An empty path means "cannot be resolved".
class FixedKnownFolders final : public KnownFolders {
 public:
  FixedKnownFolders(std::filesystem::path roaming, std::filesystem::path local)
      : roaming_(std::move(roaming)), local_(std::move(local)) {}
  std::expected<std::filesystem::path, std::string> roaming_app_data() const override;
  std::expected<std::filesystem::path, std::string> local_app_data() const override;

 private:
  std::filesystem::path roaming_;
  std::filesystem::path local_;
};

// The process-wide instance (XdgKnownFolders unless replaced, e.g. by tests).
const KnownFolders& known_folders();
void set_known_folders(std::shared_ptr<const KnownFolders> folders);

}  // namespace heathstall::platform
