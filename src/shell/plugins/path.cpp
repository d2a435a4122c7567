/*
 * Answers resolve_directory with the roaming application folder, but only for directory 14 with no
 * path to join; every other command or argument is rejected.
 */
#include "shell/plugins/path.hpp"

#include "shell/main_thread.hpp"
#include "shell/plugins/store.hpp"

namespace heathstall::shell {

void PathFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  if (call.group_command() != "resolve_directory") {
    return call.responder->reject(quoted_command(call.command) + " is not available yet");
  }
  const auto directory = call.args.find("directory");
  if (directory == call.args.end() || !directory->is_number_integer()) {
    return call.responder->reject("invalid args `directory` for command `resolve_directory`: expected a number");
  }
  const auto path = call.args.find("path");
  // A missing, null or empty-string path counts as no join; any other value, even a number, counts
  // as a join and the call is refused.
  const bool joins = path != call.args.end() && !path->is_null() &&
                     !(path->is_string() && path->get_ref<const std::string&>().empty());
  if (directory->get<long long>() != kAppDataDirectory || joins) {
    return call.responder->reject(
        "plugin:path|resolve_directory serves only the application's data folder (directory 14, without a path)");
  }
  // The folder's error, if any, goes to the page as the rejection.
  auto folder = roaming_app_folder();
  if (!folder) return call.responder->reject(folder.error());
  call.responder->resolve(folder->string());
}

}  // namespace heathstall::shell
