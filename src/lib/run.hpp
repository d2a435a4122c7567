// The program's start-up sequence.
//
// Threading: `run` is called on the process's first thread, which becomes the
// GTK main thread; the context is built on a thread of its own
// (`run_on_context_thread`). `on_second_instance` runs on the GTK main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/vault_key.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace heathstall::lib {

inline constexpr std::size_t kContextThreadStack = 8'388'608;  // 8 MiB
inline constexpr const char* kContextThreadName = "hs-ctx-create";
// "1": single instance stays on in a session driven by automation
// (HEATHSTALL_AUTOMATION=1), so a later launch reaches the driven instance.
inline constexpr const char* kSingleInstanceEnvVar = "HEATHSTALL_SINGLE_INSTANCE";

// The parts of start-up that a caller may replace: the defaults are the
// program's own; tests run the sequence with one of them failing.
struct StartupHooks {
  std::function<std::expected<VaultSalt, std::string>()> load_salt = load_or_create_vault_salt;
  std::function<std::expected<shell::AppContext, std::string>(const shell::EmbeddedAssets&)> create_context =
      shell::create_context;
  const shell::EmbeddedAssets* assets = nullptr;  // default: the embedded front end
  std::size_t context_thread_stack = kContextThreadStack;
  std::optional<shell::AppOptions> app_options;  // default: from the environment
  std::optional<shell::SetupHook> setup;         // default: the program's setup hook
  // Whether a later launch hands over to the running instance; the program
  // itself turns it on, sequences run by tests stay on their own unless asked.
  // Under automation it holds only with HEATHSTALL_SINGLE_INSTANCE=1.
  bool single_instance = false;
};

// Hands core and platform the program's names: its logs' (src/log_targets.hpp)
// and the credential store's schema (the identifier + ".Credential"). `run`
// does it first.
void hand_in_names();

// Runs the program; returns the process exit status (101 after a start-up
// failure, with its message on standard error).
int run(int argc, char** argv);
int run(int argc, char** argv, StartupHooks hooks);

// The callback of the single-instance facility: hands a later launch's
// arguments to the deep-link facility, then shows and focuses the window "main".
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Runs `create` on a thread of its own with `stack_bytes` of stack and waits
// for it. Fails with "unable to create thread with 8MiB stack: {error}" when
// the thread cannot be started, or with the context's own error.
struct ContextThreadError {
  enum class Kind { ThreadStart, ContextFailed } kind;
  std::string message;
};
std::expected<shell::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<std::expected<shell::AppContext, std::string>()>& create, std::size_t stack_bytes);

}  // namespace heathstall::lib
