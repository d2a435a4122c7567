#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/service_profile.hpp"
#include "identity.hpp"
#include "lib/router.hpp"
#include "lib/setup.hpp"
#include "lib/webview_reset.hpp"
#include "log_targets.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/facilities.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"

namespace heathstall::lib {
namespace {

constexpr int kStartupFailure = 101;

struct ContextJob {
  const std::function<std::expected<shell::AppContext, std::string>()>* create;
  std::optional<std::expected<shell::AppContext, std::string>> result;
};

void* context_thread_main(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result = (*job->create)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

std::filesystem::path app_local_dir() {
  auto local = platform::known_folders().local_app_data();
  return (local ? *local : std::filesystem::path(".")) / kAppFolderName;
}

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

shell::AppOptions options_from_environment() {
  shell::AppOptions o;
  if (env_is_one(shell::kAutomationEnvVar)) o.automation = shell::Automation::On;
  return o;
}

}  // namespace

std::expected<shell::AppContext, ContextThreadError> build_context_on_thread(
    const std::function<std::expected<shell::AppContext, std::string>()>& create, std::size_t stack_bytes) {
  ContextJob job{&create, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(
        ContextThreadError{ContextThreadError::Kind::ThreadStart,
                           "unable to create thread with 8MiB stack: " + std::string(std::strerror(rc))});
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    const std::string why = job.result ? job.result->error() : "no result";
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::ContextFailed,
                                              "the generated context failed fatally during creation: " + why});
  }
  return std::move(**job.result);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (auto* deep_link = dynamic_cast<shell::DeepLinkFacility*>(app.facility("deep-link"))) {
    deep_link->take_later_args(app, args);
  }
  shell::Window* main = app.window("main");
  if (main == nullptr || main->web_view() == nullptr) return;
  main->show();
  // A minimised window stays minimised: on X11 a focus request maps the
  // window again and the window manager restores it, and a window that is
  // not mapped cannot hold the input focus, so none is made for it.
  if (!main->is_minimized()) main->set_focus();
}

int run(int argc, char** argv) {
  StartupHooks hooks;
  hooks.single_instance = true;
  return run(argc, argv, std::move(hooks));
}

void hand_in_names() {
  core::log::set_names(log_targets::core_log_names());
  platform::set_credential_schema_name(std::string(identity::kIdentifier) + ".Credential");
}

int run(int argc, char** argv, StartupHooks hooks) {
  // The program's names for core's logs and the credential store's items,
  // then the structured-event stream, then the service profile, resolved once
  // here (its warnings go to that stream).
  hand_in_names();
  core::log::init_logging();
  (void)core::service_settings();

  // The vault's salt.
  auto salt = hooks.load_salt();
  if (!salt) {
    std::fprintf(stderr, "%s\n", salt.error().c_str());
    return kStartupFailure;
  }

  // The runtime of every command task and of the facilities' own work.
  core::Runtime runtime;

  // The shell's builder and its facilities, in this order.
  shell::AppBuilder builder;
  builder.facility(shell::log_facility(app_local_dir() / "logs"))
      .facility(shell::opener_facility())
      .facility(shell::updater_facility(runtime))
      .facility(shell::shell_facility())
      .facility(shell::notification_facility())
      .facility(shell::store_facility(runtime))
      .facility(shell::os_facility())
      .facility(shell::global_shortcut_facility())
      .facility(std::make_unique<shell::SingleInstanceFacility>(on_second_instance))
      .facility(shell::deep_link_facility())
      .facility(std::make_unique<shell::VaultFacility>(runtime, VaultPasswordHasher(*salt)));

  // The command router and the setup hook.
  shell::App* app_ptr = nullptr;
  builder.invoke_handler([&runtime, &app_ptr](shell::Call& call) {
    return app_ptr != nullptr && shell::route_command(runtime, app_ptr->state(), std::move(call), command_table());
  });
  builder.setup(hooks.setup ? std::move(*hooks.setup)
                            : shell::SetupHook([&runtime](shell::App& app) { return setup_app(app, runtime); }));
  shell::AppOptions options = hooks.app_options ? std::move(*hooks.app_options) : options_from_environment();
  // A session driven by automation is its own instance (handing it to another
  // instance would leave the driver without its browser), unless the harness
  // asks for single instance, to hand a later launch to the driven one.
  const bool single_instance =
      hooks.single_instance && (options.automation == shell::Automation::Off || env_is_one(kSingleInstanceEnvVar));
  builder.options(std::move(options));

  // The application context, on a thread of its own.
  const shell::EmbeddedAssets& assets = hooks.assets != nullptr ? *hooks.assets : shell::embedded_assets();
  std::function<std::expected<shell::AppContext, std::string>()> create = [&] { return hooks.create_context(assets); };
  auto context = build_context_on_thread(create, hooks.context_thread_stack);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return kStartupFailure;
  }

  // The shell and its event loop.
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error running HeathStall Desktop: %s\n", app.error().c_str());
    return kStartupFailure;
  }
  app_ptr = app->get();

  // A later launch hands its arguments to the running instance and ends.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto* single = dynamic_cast<shell::SingleInstanceFacility*>((*app)->facility("single-instance"));
  if (single != nullptr && single_instance) {
    if (auto handed_over = single->claim(**app, args)) {
      app_ptr = nullptr;
      runtime.shutdown();
      return *handed_over;
    }
  }
  if (auto* deep_link = dynamic_cast<shell::DeepLinkFacility*>((*app)->facility("deep-link"))) {
    deep_link->take_start_args(**app, args);
  }

  // The web view's data is thrown away after an upgrade before any web view
  // exists, so that the removal never races a running web view.
  reset_webview_data_on_upgrade((*app)->context());
  auto status = (*app)->run();
  app_ptr = nullptr;
  // The runtime stops before the App goes, also after a failed run: a task
  // still running could otherwise emit through the App's destroyed event bus.
  runtime.shutdown();
  if (!status) {
    std::fprintf(stderr, "error running HeathStall Desktop: %s\n", status.error().c_str());
    return kStartupFailure;
  }
  // After an update the new program starts once this instance, and with it
  // its single-instance name, is gone.
  const std::optional<std::filesystem::path> restart = (*app)->restart_program();
  app->reset();
  if (restart) {
    if (auto started = shell::start_installed_program(*restart); !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
    }
  }
  return *status;
}

}  // namespace heathstall::lib
