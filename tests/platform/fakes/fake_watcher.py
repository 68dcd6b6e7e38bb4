#!/usr/bin/python3
"""A fake StatusNotifierWatcher (the tray host's registry) on the bus named by DBUS_SESSION_BUS_ADDRESS.

Prints "ready", then "registered <sender> <service>" for every item that registers. With the argument
"refuse-first" the first registration fails with an error (printed as "refused <sender> <service>"), as a
registration lost on the way would; with "refuse-all" every one does (a host that never shows the icon).
With "slow" each registration is answered 3 s after it came, as a host busy elsewhere would. The line is
printed once the item has answered the host's reading of its properties (which follows the answer).
"""
import sys
import time
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
items = []
refuse = ["refuse-first" in sys.argv[1:]]
refuse_all = "refuse-all" in sys.argv[1:]
slow = "slow" in sys.argv[1:]


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        if slow:
            time.sleep(3)
        if refuse[0] or refuse_all:
            refuse[0] = False
            print("refused %s %s" % (sender, service), flush=True)
            raise dbus.exceptions.DBusException("not now", name="org.freedesktop.DBus.Error.Failed")
        # Named as hosts name items: the sender's unique name, followed by the object path it gave.
        items.append(sender + service if service.startswith("/") else str(service))
        self.StatusNotifierItemRegistered(str(service))
        # Once this call has been answered, the item's properties are read, as a host does to draw the icon;
        # the line is printed when the item has answered, so the item has seen this call's answer by then.
        GLib.idle_add(read_item, str(sender), str(service))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({
            "RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }, signature="sv")


def read_item(sender, service):
    def done(*_):
        print("registered %s %s" % (sender, service), flush=True)
    path = service if service.startswith("/") else "/StatusNotifierItem"
    bus.call_async(sender, path, "org.freedesktop.DBus.Properties", "GetAll", "s", ("org.kde.StatusNotifierItem",),
                   done, done)
    return False


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
Watcher(bus, "/StatusNotifierWatcher")
name = dbus.service.BusName(WATCHER, bus)
print("ready", flush=True)
GLib.MainLoop().run()
