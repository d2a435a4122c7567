#include "shell/plugins/single_instance.hpp"

#include <gio/gio.h>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kSingleInstance;

}  // namespace

SingleInstanceFacility::~SingleInstanceFacility() {
  if (application_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(application_, this);
  // A launch that handed its arguments over has run the application, which
  // leaves it unregistered: it holds no connection then (and asking would be
  // a GLib critical).
  GDBusConnection* bus =
      g_application_get_is_registered(application_) ? g_application_get_dbus_connection(application_) : nullptr;
  if (bus != nullptr) g_object_ref(bus);
  g_object_unref(application_);
  // The application gives its name back without waiting for the answer; the
  // message leaves before this returns, so a program started next (the
  // updated program) finds the name free.
  if (bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

void SingleInstanceFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  call.responder->reject(quoted_command(call.command) + " is not supported");
}

int SingleInstanceFacility::on_command_line(GApplication*, void* raw, void* self) {
  auto* facility = static_cast<SingleInstanceFacility*>(self);
  auto* command_line = G_APPLICATION_COMMAND_LINE(raw);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (facility->callback_ && facility->app_ != nullptr) {
    facility->callback_(*facility->app_, args, cwd != nullptr ? cwd : "");
  }
  return 0;
}

std::optional<int> SingleInstanceFacility::claim(App& app, const std::vector<std::string>& args) {
  if (application_ != nullptr) return std::nullopt;
  app_ = &app;
  const std::string& id = app.context().identifier;
  if (!g_application_id_is_valid(id.c_str())) {
    core::log::warn(kTarget, "the application id is not valid on the bus: every launch runs on its own", {{"id", id}});
    return std::nullopt;
  }
  application_ = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application_, "command-line", G_CALLBACK(&SingleInstanceFacility::on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(application_, nullptr, &error)) {
    core::log::warn(kTarget, "could not register on the session bus: every launch runs on its own",
                    {{"error", error != nullptr ? error->message : "unknown"}});
    g_clear_error(&error);
    return std::nullopt;
  }
  if (g_application_get_dbus_connection(application_) == nullptr) {
    core::log::warn(kTarget, "no session bus: every launch runs on its own");
    return std::nullopt;
  }
  if (!g_application_get_is_remote(application_)) return std::nullopt;

  // A later launch: the running instance gets the arguments and the working
  // directory (GLib adds it to the call) and answers with the exit status.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int status = g_application_run(application_, static_cast<int>(args.size()), argv.data());
  core::log::info(kTarget, "handed the launch to the running instance", {{"status", std::to_string(status)}});
  return status;
}

}  // namespace heathstall::shell
