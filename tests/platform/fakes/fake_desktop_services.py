#!/usr/bin/python3
"""Fake desktop services for the session-bus monitor, on the bus named by DBUS_SESSION_BUS_ADDRESS.

Usage: fake_desktop_services.py CONFIG_JSON
Each key present exports one service; a missing key leaves the name unowned.
  "idle":       an unsigned number, "error", "string" (a reply of the wrong type) or "hang" (never answers)
  "gnome_ss":   true/false, "error" or "hang"
  "fdo_ss":     true/false, "error" or "hang"
  "portal":     {"type": "u"|"i"|"s", "value": ..., "nested": bool}, "error" or "hang"
  "watcher":    true (owns org.kde.StatusNotifierWatcher)
  "identify_callers": the path of a probe program: the portal identifies its callers as the real one does
              (caller_check.py)
Prints "ready" once every name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from caller_check import refuse_unidentified

config = json.loads(sys.argv[1])


def answer(spec, make, ok, err):
    if spec == "hang":
        return
    if spec == "error":
        err(dbus.exceptions.DBusException("no", name="org.freedesktop.DBus.Error.Failed"))
        return
    ok(make(spec))


# No out_signature: each reply's signature follows its value, so a wrong type can be sent.
class Idle(dbus.service.Object):
    @dbus.service.method("org.gnome.Mutter.IdleMonitor", in_signature="", async_callbacks=("ok", "err"))
    def GetIdletime(self, ok, err):
        answer(config["idle"], lambda v: dbus.String("x") if v == "string" else dbus.UInt64(v), ok, err)


def saver(interface, key):
    class Saver(dbus.service.Object):
        @dbus.service.method(interface, in_signature="", async_callbacks=("ok", "err"))
        def GetActive(self, ok, err):
            answer(config[key], dbus.Boolean, ok, err)
    return Saver


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", async_callbacks=("ok", "err"),
                         sender_keyword="sender")
    def ReadOne(self, namespace, key, ok, err, sender):
        try:
            refuse_unidentified(bus, sender, config.get("identify_callers"))
        except dbus.exceptions.DBusException as refused:
            err(refused)
            return
        if namespace != "org.freedesktop.appearance" or key != "color-scheme":
            err(dbus.exceptions.DBusException("unknown", name="org.freedesktop.portal.Error.NotFound"))
            return

        def make(spec):
            kind = {"u": dbus.UInt32, "i": dbus.Int32, "s": dbus.String}[spec["type"]]
            return kind(spec["value"], variant_level=2 if spec.get("nested") else 1)
        answer(config["portal"], make, ok, err)


class Watcher(dbus.service.Object):
    pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
names = []
if "idle" in config:
    Idle(bus, "/org/gnome/Mutter/IdleMonitor/Core")
    names.append("org.gnome.Mutter.IdleMonitor")
if "gnome_ss" in config:
    saver("org.gnome.ScreenSaver", "gnome_ss")(bus, "/org/gnome/ScreenSaver")
    names.append("org.gnome.ScreenSaver")
if "fdo_ss" in config:
    saver("org.freedesktop.ScreenSaver", "fdo_ss")(bus, "/org/freedesktop/ScreenSaver")
    names.append("org.freedesktop.ScreenSaver")
if "portal" in config:
    Portal(bus, "/org/freedesktop/portal/desktop")
    names.append("org.freedesktop.portal.Desktop")
if config.get("watcher"):
    Watcher(bus, "/StatusNotifierWatcher")
    names.append("org.kde.StatusNotifierWatcher")
held = [dbus.service.BusName(n, bus) for n in names]
print("ready", flush=True)
GLib.MainLoop().run()
