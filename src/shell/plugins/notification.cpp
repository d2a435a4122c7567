/*
 * Sends desktop notifications over the session bus as a chain of asynchronous callbacks:
 * session_bus_sender puts each request in a heap Pending, g_bus_get hands it to on_bus, which asks
 * GetCapabilities; on_capabilities decides whether to escape the body and calls notify, whose
 * Notify reply reaches on_notified. Each stage adopts Pending from the user data and releases it
 * into the next call, so one stage owns it at a time and it is freed once done has run.
 * NotificationFacility::handle answers permission queries as granted and answers notify or show
 * when done reports.
 */
#include "shell/plugins/notification.hpp"

#include <gio/gio.h>

#include <memory>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kNotification;
// Timeout of each bus call, in milliseconds, so a silent service fails the call after five seconds
// instead of holding it.
constexpr int kCallTimeoutMs = 5000;

// Everything one notification needs across the callbacks; it lives on the heap from the sender to
// the last callback.
struct Pending {
  std::string app_name;
  DesktopNotification notification;
  NotifyDone done;
};

// Frees the GError, logs a warning and reports failure as `what` followed by the error's message,
// or "unknown error" when there is none; p is destroyed on return.
void finish(std::unique_ptr<Pending> p, GError* error, std::string_view what) {
  const std::string why = std::string(what) + (error != nullptr ? error->message : "unknown error");
  g_clear_error(&error);
  core::log::warn(kTarget, "desktop notification not shown", {{"error", why}});
  p->done(std::unexpected(why));
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  // Adopts the Pending released by notify, so it is freed on success and on failure alike.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) return finish(std::move(p), error, "the notification service refused the notification: ");
  // The reply carries the server's notification id, which is not used; only success matters.
  g_variant_unref(reply);
  p->done({});
}

void notify(GDBusConnection* bus, std::unique_ptr<Pending> p, bool body_markup) {
  // The summary is plain text to every server; the body is markup to a
  // server with "body-markup", where a teammate's "<b>" or "<a href=…>" would
  // come out formatted or as a link: there it goes escaped.
  gchar* body =
      body_markup ? g_markup_escape_text(p->notification.body.c_str(), -1) : g_strdup(p->notification.body.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (p->notification.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(p->notification.sound->c_str()));
  }
  // Notify arguments in order: app name, replaces-id 0 for a new notification, empty icon, the
  // summary, the body, no actions, the hints, and expire timeout -1 for the server's default.
  GVariant* params = g_variant_new("(susssasa{sv}i)", p->app_name.c_str(), 0u, "", p->notification.title.c_str(), body,
                                   nullptr, &hints, -1);
  // g_variant_new has copied the text into params, so the body string can go now.
  g_free(body);
  // Ownership of p passes to the call's user data; on_notified adopts it.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified, p.release());
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  auto* bus = G_DBUS_CONNECTION(source);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
  // A server that does not answer is taken to read markup: its body escaped
  // shows entities at worst, never a link.
  bool body_markup = true;
  // Once the server answers, markup is assumed only if it lists "body-markup".
  if (reply != nullptr) {
    body_markup = false;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(caps, "&s", &cap)) body_markup = body_markup || std::string_view(cap) == "body-markup";
    g_variant_iter_free(caps);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // A failed GetCapabilities does not fail the notification; Notify is still tried.
  notify(bus, std::move(p), body_markup);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) return finish(std::move(p), error, "no session bus for notifications: ");
  // The capabilities are asked each time: the server may have been replaced.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_capabilities, p.release());
  // Drops the reference g_bus_get_finish returned, after the call has been issued.
  g_object_unref(bus);
}

}  // namespace

// Fields come from "options" when it is an object, else from args itself. The title must be a
// string; body and sound may be missing or null, so {"options": {"title": "Hi", "body": null}}
// gives title "Hi", an empty body and no sound.
std::expected<DesktopNotification, std::string> notification_from_args(const core::Json& args) {
  const core::Json* options = &args;
  if (auto o = args.find("options"); o != args.end() && o->is_object()) options = &*o;
  DesktopNotification n;
  auto title = options->find("title");
  if (title == options->end() || !title->is_string()) {
    return std::unexpected("invalid args `title` for command `notify`: expected a string");
  }
  n.title = title->get<std::string>();
  if (auto body = options->find("body"); body != options->end() && !body->is_null()) {
    if (!body->is_string()) return std::unexpected("invalid args `body` for command `notify`: expected a string");
    n.body = body->get<std::string>();
  }
  if (auto sound = options->find("sound"); sound != options->end() && !sound->is_null()) {
    if (!sound->is_string()) return std::unexpected("invalid args `sound` for command `notify`: expected a string");
    n.sound = sound->get<std::string>();
  }
  return n;
}

NotificationSender session_bus_sender(std::string app_name) {
  return [app_name = std::move(app_name)](const DesktopNotification& notification, NotifyDone done) {
    auto* p = new Pending{app_name, notification, std::move(done)};
    // Returns at once; on_bus receives p when the bus connection is ready.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, p);
  };
}

void NotificationFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  const std::string_view c = call.group_command();
  // Permission is granted without asking the user.
  if (c == "is_permission_granted") return call.responder->resolve(true);
  if (c == "request_permission" || c == "permission_state") return call.responder->resolve("granted");
  if (c == "notify" || c == "show") {
    auto n = notification_from_args(call.args);
    if (!n) return call.responder->reject(n.error());
    // The responder is captured by value so the call can be answered after handle has returned.
    sender_(*n, [responder = call.responder](std::expected<void, std::string> outcome) {
      if (outcome) {
        responder->resolve(nullptr);
      } else {
        responder->reject(outcome.error());
      }
    });
    return;
  }
  call.responder->reject(quoted_command(call.command) + " is not supported");
}

}  // namespace heathstall::shell
