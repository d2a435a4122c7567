#!/usr/bin/python3
# A desktop notification server for the end-to-end tests: it owns
# org.freedesktop.Notifications on the session bus named by
# DBUS_SESSION_BUS_ADDRESS (the harness's own bus) and, instead of showing
# anything, writes one JSON line per Notify call to its standard output:
# {"notify": {"id", "app_name", "summary", "body", "hints", "sender"}}.
# The first line, {"ready": true}, comes once the name is owned; a name that
# cannot be owned ends it with status 1. Needs python3-gi (GLib's Gio).
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

last_id = 0


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def hint_value(value):
    # Only the simple hints are kept (sound-name, urgency, …); images are not.
    unpacked = value.unpack() if isinstance(value, GLib.Variant) else value
    return unpacked if isinstance(unpacked, (str, int, float, bool)) else None


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "Notify":
        app_name, replaces_id, _icon, summary, body, _actions, hints, _timeout = params.unpack()
        last_id = replaces_id if replaces_id else last_id + 1
        emit({
            "notify": {
                "id": last_id,
                "app_name": app_name,
                "summary": summary,
                "body": body,
                "hints": {k: hint_value(v) for k, v in hints.items()},
                "sender": sender,
            }
        })
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetCapabilities":
        # As GNOME Shell's: bodies are read as markup, so the program escapes them.
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "sound"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("hs-e2e-recorder", "HeathStall", "1", "1.2")))
    elif method == "CloseNotification":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def acquired(_connection, _name):
        emit({"ready": True})

    def lost(_connection, _name):
        sys.stderr.write("notification recorder: the name org.freedesktop.Notifications is not ours\n")
        sys.exit(1)

    Gio.bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost
    )
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: (loop.quit(), False)[1])
    loop.run()


if __name__ == "__main__":
    main()
