#!/usr/bin/env python3
"""Another program's window for the end-to-end tests: a small GTK window that
asks for the input focus once it is mapped. Prints one JSON line when it is
shown ({"shown": true}) and one on every change of its focus
({"focused": true|false}). Ends on SIGTERM."""
import json
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="Another program")
window.set_default_size(320, 200)
window.connect("map-event", lambda *_: (window.present(), say({"shown": True}), False)[-1])
window.connect("notify::is-active", lambda w, _p: say({"focused": w.is_active()}))
window.connect("destroy", lambda *_: Gtk.main_quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (Gtk.main_quit(), False)[-1])
window.show_all()
Gtk.main()
