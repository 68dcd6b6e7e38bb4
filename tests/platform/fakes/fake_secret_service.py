#!/usr/bin/python3
"""A small Secret Service for tests, on the bus named by DBUS_SESSION_BUS_ADDRESS.

Usage: fake_secret_service.py CONFIG_JSON
CONFIG_JSON: {"items": [{"attributes": {...}, "secret": "<hex>", "label": "...", "read_fails": false}],
              "search_fails": false, "hang_open": false, "alias_set": true, "unlock_prompt": false,
              "prompt_unanswered": false, "create_prompt": false}
With "unlock_prompt", every Unlock asks for a prompt, which the user dismisses; with "prompt_unanswered"
as well, the prompt stays open and is never answered (a person who walked away) until the control
object's Dismiss(). With "create_prompt", CreateItem stores nothing and asks for that prompt.
Only the "plain" session algorithm is offered. Every call is recorded; the control object /test
(interface org.brenlow.Test) answers State() with a JSON text of the calls and the items.
Prints "ready" on standard output once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROPS = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
COLLECTION_PATH = BASE + "/collection/login"
SESSION_PATH = BASE + "/session/s1"
PROMPT_PATH = BASE + "/prompt/p1"

config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
calls = []
items = []  # dicts: path, attributes, secret (bytes), label, read_fails
counter = [0]


def add_item(attributes, secret, label, read_fails=False):
    counter[0] += 1
    path = "%s/i%d" % (COLLECTION_PATH, counter[0])
    items.append({"path": path, "attributes": dict(attributes), "secret": bytes(secret), "label": label,
                  "read_fails": read_fails})
    return path


for spec in config.get("items", []):
    add_item(spec["attributes"], bytes.fromhex(spec["secret"]), spec.get("label", ""),
             spec.get("read_fails", False))

alias_set = [config.get("alias_set", True)]


def not_supported():
    return dbus.exceptions.DBusException("not supported", name="org.freedesktop.DBus.Error.NotSupported")


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo", async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, _input, ok, err):
        calls.append("OpenSession " + str(algorithm))
        if config.get("hang_open"):
            return  # never answers
        if str(algorithm) != "plain":
            err(not_supported())
            return
        ok(dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        calls.append("ReadAlias " + str(name))
        return dbus.ObjectPath(COLLECTION_PATH if alias_set[0] else "/")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _props, alias):
        calls.append("CreateCollection " + str(alias))
        alias_set[0] = True
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        calls.append("Unlock " + " ".join(str(o) for o in objects))
        if config.get("unlock_prompt"):
            return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, _session):
        calls.append("GetSecrets " + " ".join(str(p) for p in paths))
        out = {}
        for item in items:
            if item["path"] in [str(p) for p in paths] and not item["read_fails"]:
                out[dbus.ObjectPath(item["path"])] = secret_struct(item)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        return self.GetAll(_interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return dbus.Dictionary({"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")},
                               signature="sv")


def secret_struct(item):
    return dbus.Struct((dbus.ObjectPath(SESSION_PATH), dbus.ByteArray(b""), dbus.ByteArray(item["secret"]),
                        "application/octet-stream"), signature="oayays")


class Collection(dbus.service.Object):
    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        calls.append("SearchItems " + json.dumps(dict(attributes), sort_keys=True))
        if config.get("search_fails"):
            raise dbus.exceptions.DBusException("search failed", name="org.freedesktop.DBus.Error.Failed")
        wanted = dict(attributes)
        found = [i["path"] for i in items if all(i["attributes"].get(k) == v for k, v in wanted.items())]
        return dbus.Array([dbus.ObjectPath(p) for p in found], signature="o")

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, props, secret, replace):
        attributes = dict(props.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(props.get("org.freedesktop.Secret.Item.Label", ""))
        calls.append("CreateItem replace=%s label=%s attributes=%s content_type=%s" %
                     (bool(replace), label, json.dumps(attributes, sort_keys=True), str(secret[3])))
        if config.get("create_fails"):
            raise dbus.exceptions.DBusException("create failed", name="org.freedesktop.DBus.Error.Failed")
        if config.get("create_prompt"):
            return dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT_PATH)
        value = bytes(secret[2])
        if replace:
            for item in items:
                if item["attributes"] == attributes:
                    item["secret"], item["label"], item["read_fails"] = value, label, False
                    return dbus.ObjectPath(item["path"]), dbus.ObjectPath("/")
        path = add_item(attributes, value, label)
        ItemObject(bus, path)
        return dbus.ObjectPath(path), dbus.ObjectPath("/")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        return self.GetAll(_interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return dbus.Dictionary({
            "Items": dbus.Array([dbus.ObjectPath(i["path"]) for i in items], signature="o"),
            "Label": "Login", "Locked": False, "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0),
        }, signature="sv")


class ItemObject(dbus.service.Object):
    def find(self):
        return next(i for i in items if i["path"] == self.__dbus_object_path__)

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        item = self.find()
        calls.append("GetSecret " + item["path"])
        if item["read_fails"]:
            raise dbus.exceptions.DBusException("cannot read", name="org.freedesktop.Secret.Error.IsLocked")
        return secret_struct(item)


class Prompt(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="s", out_signature="")
    def Prompt(self, _window):
        calls.append("Prompt")
        if config.get("prompt_unanswered"):
            return
        GLib.timeout_add(20, lambda: self.Completed(True, dbus.String("", variant_level=1)) and False)

    @dbus.service.signal("org.freedesktop.Secret.Prompt", signature="bv")
    def Completed(self, dismissed, result):
        pass


class Control(dbus.service.Object):
    @dbus.service.method("org.brenlow.Test", in_signature="", out_signature="s")
    def State(self):
        return json.dumps({"calls": calls, "items": [
            {"path": i["path"], "attributes": i["attributes"], "secret": i["secret"].hex(), "label": i["label"]}
            for i in items]})

    @dbus.service.method("org.brenlow.Test", in_signature="", out_signature="")
    def Dismiss(self):
        prompt.Completed(True, dbus.String("", variant_level=1))


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
Service(bus, BASE)
Collection(bus, COLLECTION_PATH)
Collection(bus, "/org/freedesktop/secrets/aliases/default")
for existing in list(items):
    ItemObject(bus, existing["path"])
prompt = Prompt(bus, PROMPT_PATH)
Control(bus, "/test")
name = dbus.service.BusName("org.freedesktop.secrets", bus)
print("ready", flush=True)
GLib.MainLoop().run()
