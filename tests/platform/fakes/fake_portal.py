#!/usr/bin/python3
"""A fake screenshot and file-chooser portal on the bus named by DBUS_SESSION_BUS_ADDRESS.

Usage: fake_portal.py CONFIG_JSON
Screenshot:
  "when":   "after" (Response 50 ms after the reply), "before" (Response sent before the reply),
            "never" (no Response), "refuse" (the Screenshot call fails)
  "code":   the response code (default 0)
  "uri":    {"type": "s"|"o"|"v", "value": "..."} or null for no "uri" entry
  "forge":  a uri that another connection on the bus sends first, both as a broadcast and addressed to the
            caller, on the caller's request path
  "identify_callers": the path of a probe program: callers are identified as the real portal does it
            (caller_check.py), for FileChooser too
Prints "ready", then one line per request: "request <path> <handle_token> <interactive>".
FileChooser (OpenFile and SaveFile), configured by the object "chooser":
  "when":   "after" (default), "never", "refuse" (the call fails) or "vanish" (the portal leaves the bus)
  "release": with "after", a path: the Response waits until a file is there (the person still choosing)
  "code":   the response code (default 0)
  "uris":   the list answered as "uris" (default none)
  "forge":  a uri that another connection sends first on the caller's request path
  "hold":   seconds the method's reply waits after the caller was identified (a slow portal, or another
            program of the user that took the portal's name); prints "holding" when the wait begins
  Prints one line per request: "chooser " followed by a JSON object with "method", "parent", "title",
  "path" (the request path) and "options" (handle_token, modal, multiple, current_name, filters).
"""
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from caller_check import refuse_unidentified

config = json.loads(sys.argv[1])
REQUEST = "org.freedesktop.portal.Request"


def results():
    out = {}
    uri = config.get("uri")
    if uri is not None:
        if uri["type"] == "s":
            out["uri"] = dbus.String(uri["value"], variant_level=1)
        elif uri["type"] == "o":
            out["uri"] = dbus.ObjectPath(uri["value"], variant_level=1)
        else:
            out["uri"] = dbus.String(uri["value"], variant_level=2)
    return dbus.Dictionary(out, signature="sv")


def response_message(path, uri_results, destination=None):
    message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
    if destination:
        message.set_destination(destination)
    message.append(dbus.UInt32(config.get("code", 0)), uri_results, signature="ua{sv}")
    return message


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Screenshot(self, parent, options, sender):
        refuse_unidentified(bus, sender, config.get("identify_callers"))
        token = str(options.get("handle_token", ""))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender.lstrip(":").replace(".", "_"), token)
        print("request %s %s %s %s" % (path, token, bool(options.get("interactive", True)), sorted(str(k) for k in options.keys())),
              flush=True)
        when = config.get("when", "after")
        if when == "refuse":
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.portal.Error.Failed")
        if "forge" in config:
            forged = dbus.Dictionary({"uri": dbus.String(config["forge"], variant_level=1)}, signature="sv")
            forger.send_message(response_message(path, forged))
            forger.send_message(response_message(path, forged, destination=sender))
            forger.flush()
        if when == "before":
            bus.send_message(response_message(path, results()))
        elif when == "after":
            GLib.timeout_add(50, lambda: bus.send_message(response_message(path, results())) and False)
        return dbus.ObjectPath(path)


def plain(value):
    """The D-Bus value as JSON data."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (list, tuple, dbus.Array, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Chooser(Portal):
    def call(self, method, parent, title, options, sender, reply, error):
        """Identifies the caller, holds the reply for "hold" seconds when asked, then answers."""
        try:
            refuse_unidentified(bus, sender, config.get("identify_callers"))
        except dbus.exceptions.DBusException as refused:
            error(refused)
            return

        def answer():
            try:
                reply(self.answer(method, parent, title, options, sender))
            except dbus.exceptions.DBusException as failed:
                error(failed)
            return False
        hold = config.get("chooser", {}).get("hold", 0)
        if hold:
            print("holding", flush=True)
            GLib.timeout_add(int(hold * 1000), answer)
        else:
            answer()

    def answer(self, method, parent, title, options, sender):
        chooser = config.get("chooser", {})
        token = str(options.get("handle_token", ""))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender.lstrip(":").replace(".", "_"), token)
        print("chooser " + json.dumps({"method": method, "parent": str(parent), "title": str(title), "path": path,
                                       "options": plain(options)}, ensure_ascii=False), flush=True)
        when = chooser.get("when", "after")
        if when == "refuse":
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.portal.Error.Failed")
        if when == "vanish":
            GLib.timeout_add(50, lambda: loop.quit() or False)
            return dbus.ObjectPath(path)
        if "forge" in chooser:
            forged = dbus.Dictionary({"uris": dbus.Array([chooser["forge"]], signature="s", variant_level=1)},
                                     signature="sv")
            message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            message.set_destination(sender)
            message.append(dbus.UInt32(0), forged, signature="ua{sv}")
            forger.send_message(message)
            forger.flush()
        if when == "after":
            out = {}
            if "uris" in chooser:
                out["uris"] = dbus.Array(chooser["uris"], signature="s", variant_level=1)
            message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            message.append(dbus.UInt32(chooser.get("code", 0)), dbus.Dictionary(out, signature="sv"),
                           signature="ua{sv}")
            release = chooser.get("release")

            def send():
                if release and not os.path.exists(release):
                    return True  # asked again in 50 ms
                bus.send_message(message)
                return False
            GLib.timeout_add(50, send)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def OpenFile(self, parent, title, options, sender, reply, error):
        self.call("OpenFile", parent, title, options, sender, reply, error)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def SaveFile(self, parent, title, options, sender, reply, error):
        self.call("SaveFile", parent, title, options, sender, reply, error)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
forger = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
Chooser(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
loop = GLib.MainLoop()
loop.run()
