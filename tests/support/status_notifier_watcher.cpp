/*
 * Serves a minimal org.kde.StatusNotifierWatcher object at /StatusNotifierWatcher on the process's
 * session bus. The constructor parses the interface XML, registers the object with a static vtable
 * whose callbacks receive the watcher as user data, and then asks the bus for the well-known name.
 * The name callbacks set owned_, and the method callback counts items in items_. Both run only
 * while the default main context is iterated, so the readers see changes only after the test pumps
 * it. The destructor undoes the steps in reverse order.
 */
#include "support/status_notifier_watcher.hpp"

#include <gio/gio.h>

namespace heathstall::test {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher() {
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // If either step fails the object stays inert: both ids stay 0, owned() never turns true, and
  // the destructor skips whatever was not made.
  if (connection_ == nullptr || node_ == nullptr) return;
  // Static so the table outlives the registration; the watcher itself travels as user data, not in
  // the table.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) {
        // Each method call is answered with an empty reply; only item registrations are counted,
        // and host registrations are accepted and ignored.
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++static_cast<StatusNotifierWatcher*>(data)->items_;
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        // The host always reads as registered, so an indicator takes a tray to be present;
        // RegisteredStatusNotifierItems falls through to an empty string array.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
  // Not getting the name, or losing it later, sets owned_ back to false.
  owner_id_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<StatusNotifierWatcher*>(data)->owned_ = true; },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<StatusNotifierWatcher*>(data)->owned_ = false; },
      this, nullptr);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (owner_id_ != 0) g_bus_unown_name(owner_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  if (connection_ != nullptr) g_object_unref(connection_);
}

}  // namespace heathstall::test
