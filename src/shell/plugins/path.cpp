#include "shell/plugins/path.hpp"

#include "shell/plugins/store.hpp"

namespace heathstall::shell {

void PathFacility::handle(App&, PluginRequest r) {
  if (r.command != "resolve_directory") {
    return r.responder->reject("plugin:path|" + r.command + " is not available yet");
  }
  const auto directory = r.args.find("directory");
  if (directory == r.args.end() || !directory->is_number_integer()) {
    return r.responder->reject("invalid args `directory` for command `resolve_directory`: expected a number");
  }
  const auto path = r.args.find("path");
  const bool joins =
      path != r.args.end() && !path->is_null() && !(path->is_string() && path->get_ref<const std::string&>().empty());
  if (directory->get<long long>() != kAppDataDirectory || joins) {
    return r.responder->reject(
        "plugin:path|resolve_directory serves only the application's data folder (directory 14, without a path)");
  }
  auto folder = roaming_app_folder();
  if (!folder) return r.responder->reject(folder.error());
  r.responder->resolve(folder->string());
}

}  // namespace heathstall::shell
