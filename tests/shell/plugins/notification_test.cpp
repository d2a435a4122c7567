// The notification facility: its arguments, the permission answers, and the
// freedesktop notification service on the session bus, present or absent.
#include "shell/plugins/notification.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/served_app.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

// Title, body and sound are read from the top level or from under "options". A null body becomes
// empty text and an absent sound stays empty.
TEST(NotificationArgs, ReadsTitleBodyAndSoundAtTopLevelOrUnderOptions) {
  auto top = notification_from_args({{"title", "Mention"}, {"body", "hello"}});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->title, "Mention");
  EXPECT_EQ(top->body, "hello");
  EXPECT_FALSE(top->sound);
  auto nested = notification_from_args({{"options", {{"title", "DM"}, {"body", nullptr}, {"sound", "default"}}}});
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->title, "DM");
  EXPECT_EQ(nested->body, "");
  EXPECT_EQ(nested->sound, "default");

  // Rejected inputs: an object without a title, a numeric title, a numeric body and a boolean
  // sound.
  const core::Json bad[] = {core::Json::object(),
                            {{"title", 3}},
                            {{"title", "t"}, {"body", 1}},
                            {{"options", {{"title", "t"}, {"sound", false}}}}};
  for (const auto& args : bad) EXPECT_FALSE(notification_from_args(args)) << args.dump();
}

TEST(NotificationFacilityCommands, PermissionIsGrantedAndOtherCommandsAreRefused) {
  std::vector<DesktopNotification> sent;
  // Sender that records each notification and answers success at once, so no bus is involved.
  NotificationFacility facility([&](const DesktopNotification& n, NotifyDone done) {
    sent.push_back(n);
    done({});
  });
  test::TempDir dir;
  auto app = test::build_app(dir.path() / "EBWebView");
  ASSERT_NE(app, nullptr);
  const auto call = [&](const std::string& command, core::Json args) {
    return test::call_facility(*app, facility, "notification", command, std::move(args));
  };
  // The permission commands answer granted every time, without calling the sender.
  EXPECT_EQ(call("is_permission_granted", core::Json::object())->ok, core::Json(true));
  EXPECT_EQ(call("request_permission", core::Json::object())->ok, core::Json("granted"));
  EXPECT_EQ(call("permission_state", core::Json::object())->ok, core::Json("granted"));
  // notify with nested options and show with a top-level title both reach the sender, which leaves
  // two records.
  EXPECT_EQ(call("notify", {{"options", {{"title", "t"}, {"body", "b"}}}})->ok, core::Json(nullptr));
  EXPECT_EQ(call("show", {{"title", "t2"}})->ok, core::Json(nullptr));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].title, "t2");
  for (const char* c : {"batch", "cancel", "get_pending", "create_channel", "register_action_types"}) {
    EXPECT_TRUE(test::refused_with(*call(c, core::Json::object()), "not supported")) << c;
  }
  // notify without a title is rejected before it reaches the sender, so the count stays at two.
  EXPECT_TRUE(call("notify", {{"body", "no title"}})->err);
  EXPECT_EQ(sent.size(), 2u);
}

// A stand-in notification service on the test's session bus that records
// what it is asked to show.
struct FakeService {
  std::vector<std::string> calls;         // "summary|body|sound"
  std::vector<std::string> capabilities;  // GetCapabilities' answer
  // object and name are GDBus registration ids, with 0 meaning none yet, and owned is set by the
  // name-acquired callback.
  guint object = 0;
  guint name = 0;
  bool owned = false;
};

// Declares GetCapabilities and Notify, with Notify's arguments in the notification spec's order:
// app name, replaced id, icon, summary, body, actions, hints and timeout; it returns an id.
constexpr const char* kIntrospection = R"XML(
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
</interface></node>)XML";

// Runs the sender and pumps the main loop for up to 30 seconds until its callback has stored an
// outcome; a sender that never answers gives "no answer" instead of hanging the test.
std::expected<void, std::string> send_and_wait(const NotificationSender& sender, const DesktopNotification& n) {
  std::optional<std::expected<void, std::string>> outcome;
  sender(n, [&](std::expected<void, std::string> r) { outcome = std::move(r); });
  if (!test::pump_until([&] { return outcome.has_value(); }, std::chrono::seconds(30))) {
    return std::unexpected("no answer");
  }
  return *outcome;
}

TEST(NotificationSessionBus, WithoutAServiceAnErrorAndWithOneTheNotificationArrives) {
  // Without a session bus address there is no bus to test against.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The name given here is the app name sent as Notify's first argument.
  const NotificationSender sender = session_bus_sender("HeathStall");

  // No notification daemon: the bus's error comes back, nothing hangs.
  GVariant* owner =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Asks the bus daemon whether any client owns the notification name. The error path is checked
  // only when none does, because a running daemon would show the notification.
  ASSERT_NE(owner, nullptr);
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  if (!has_owner) {
    auto r = send_and_wait(sender, {"t", "b", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("refused the notification"), std::string::npos) << r.error();
  }

  FakeService service;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Static, since the registration keeps this table's address. Any method other than
  // GetCapabilities is treated as Notify: "&s" borrows strings from params, while "@as" and
  // "@a{sv}" return new references that are released after use, and the reply id is 7.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* s = static_cast<FakeService*>(data);
        if (std::string_view(method) == "GetCapabilities") {
          GVariantBuilder caps;
          g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
          for (const auto& c : s->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
          return;
        }
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint replaces = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        gint timeout = 0;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        const gchar* sound = nullptr;
        // The sound comes from the "sound-name" hint when present; otherwise the last recorded
        // field is empty.
        g_variant_lookup(hints, "sound-name", "&s", &sound);
        // Records app name, summary, body and sound joined by '|'.
        s->calls.push_back(std::string(app) + "|" + summary + "|" + body + "|" + (sound != nullptr ? sound : ""));
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      },
      nullptr,
      nullptr,
      {}};
  // The object is registered at the service path before the name is owned, so a call that arrives
  // once the name is held finds it.
  service.object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                     &vtable, &service, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  ASSERT_NE(service.object, 0u);
  // Owns the name on the same connection and waits until the acquired callback has set owned, so
  // the sender's calls reach this fake service.
  service.name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeService*>(data)->owned = true; }, nullptr,
      &service, nullptr);
  ASSERT_TRUE(test::pump_until([&] { return service.owned; }, std::chrono::seconds(30)));

  // The capabilities list is still empty, so the body is sent as written and the default sound
  // arrives in the hint.
  auto r = send_and_wait(sender, {"Mention in #general", "Ada: hello", "default"});
  EXPECT_TRUE(r) << r.error();
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0], "HeathStall|Mention in #general|Ada: hello|default");

  // A teammate's text with markup shows as written: escaped for a server that
  // reads markup in bodies, as it is for one that does not. The summary is
  // plain text to every server.
  const std::string text = "<b>Ada</b> & <a href=\"https://example.invalid/\">you</a> <i>";
  // With "body-markup" among the capabilities, the body's <, >, & and " become &lt;, &gt;, &amp;
  // and &quot;; without it the body is sent unchanged. The summary is never escaped, and no sound
  // leaves the last field empty.
  const struct {
    std::vector<std::string> capabilities;
    std::string body;
  } cases[] = {
      {{"body", "body-markup", "sound"},
       "&lt;b&gt;Ada&lt;/b&gt; &amp; &lt;a href=&quot;https://example.invalid/&quot;&gt;you&lt;/a&gt; &lt;i&gt;"},
      {{"body", "sound"}, text},
  };
  for (const auto& c : cases) {
    service.capabilities = c.capabilities;
    service.calls.clear();
    auto shown = send_and_wait(sender, {"<b>Ada</b> & co", text, std::nullopt});
    EXPECT_TRUE(shown) << shown.error();
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0], "HeathStall|<b>Ada</b> & co|" + c.body + "|") << c.capabilities.size();
  }

  // Releases the name and the object, then drops this test's reference to the bus.
  g_bus_unown_name(service.name);
  g_dbus_connection_unregister_object(bus, service.object);
  g_object_unref(bus);
}

}  // namespace
}  // namespace heathstall::shell
