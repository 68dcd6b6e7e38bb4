#!/usr/bin/python3
"""A small AT-SPI client for tests: reads and drives the accessibility tree of an application.

Run with Debian's /usr/bin/python3 (python3-gi). Every call goes to the accessibility bus through a Gio
D-Bus connection with a time-out, and each walk of the tree has a time budget, so a busy or stuck
application makes a call fail instead of hanging the test. The Atspi typelib is used only for the
names of roles and states.

The accessibility bus is found through AT_SPI_BUS_ADDRESS, else through org.a11y.Bus on the session bus
(DBUS_SESSION_BUS_ADDRESS).

Module use:
    d = Driver()
    app = d.find_app("Brenlow")
    for row in d.walk(app): print(row["role"], row["name"], row["states"])
    button = d.find(app, role="push button", name="Entrar")
    d.do_action(button)
    field = d.find(app, role="entry", name="Buscar")
    d.set_text(field, "gi"); d.wait_text(field, "gi")
    with d.listen(["announcement"]) as events:
        d.do_action(button)
        events.wait_for(lambda e: e["text"] == "Código copiado")

Command line (JSON on standard output; exit status 0 on success, 1 when a node or event was not found
in time, 2 on other errors; every wait and time-out stretches by BRENLOW_TEST_TIME_SCALE, the tests'
factor for slow machines, see tests/support/test_time.hpp):
    atspi_driver.py tree [--app NAME] [--wait S] [--extents]
        with --extents, each node that has a place tells it in window coordinates: "extents": [x, y, w, h]
    atspi_driver.py find --role ROLE --name NAME [--states a,b] [--wait S]
    atspi_driver.py action --role ROLE --name NAME [--index N] [--repeat N] [--wait S]
    atspi_driver.py focus --role ROLE --name NAME [--wait S]
    atspi_driver.py get-text --role ROLE --name NAME [--wait S]
    atspi_driver.py extents --role ROLE --name NAME [--wait S]
        {"screen": [x, y, width, height], "window": [x, y, width, height]}
    atspi_driver.py set-text --role ROLE --name NAME --text TEXT [--wait S]
    atspi_driver.py insert-text --role ROLE --name NAME --text TEXT [--position P] [--wait S]
        inserts TEXT one character at a time (as typed), at P or at the end of the current text
    atspi_driver.py delete-text --role ROLE --name NAME --start S --end E [--wait S]
    atspi_driver.py wait-text --role ROLE --name NAME --text TEXT [--wait S]
        waits until the entry's text reads TEXT
    atspi_driver.py gone --role ROLE --name NAME [--wait S]
        waits until no such node is shown
    atspi_driver.py focused [--wait S]
        the node that has the keyboard focus ({} when none has)
    atspi_driver.py listen [--events announcement,state-changed,...] [--until-text T] [--timeout S]
        prints {"ready": true} once listening, then one line per event; ends after --timeout seconds,
        or at the first announcement (or any event) whose text is T.
ROLE is an AT-SPI role name with spaces ("push button", "list item", "password text"); NAME matches the
accessible name exactly, or as a regular expression when it starts with "re:".
"""

import argparse
import contextlib
import json
import os
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

REGISTRY = "org.a11y.atspi.Registry"
ROOT_PATH = "/org/a11y/atspi/accessible/root"
ACCESSIBLE = "org.a11y.atspi.Accessible"
EVENT_OBJECT = "org.a11y.atspi.Event.Object"
NULL_PATH = "/org/a11y/atspi/null"

# The signal member that carries each kind of event (a listener registers "object:<kind>"). An
# "announcement" is a notification that starts showing (what screen readers speak); its text is the
# text of the notification's labels.
EVENT_MEMBERS = {
    "announcement": "StateChanged",
    "state-changed": "StateChanged",
    "property-change": "PropertyChange",
    "children-changed": "ChildrenChanged",
    "bounds-changed": "BoundsChanged",
    "text-changed": "TextChanged",
    "visible-data-changed": "VisibleDataChanged",
    "active-descendant-changed": "ActiveDescendantChanged",
}


class DriverError(Exception):
    """A call failed, timed out, or a walk ran over its budget."""


class NotFound(DriverError):
    """No node or event matched in time."""


def time_scale():
    """The tests' factor for slow machines (BRENLOW_TEST_TIME_SCALE, a positive number, default 1)."""
    try:
        value = float(os.environ.get("BRENLOW_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if value > 0 else 1.0


def role_name(value):
    try:
        return Atspi.Role(value).value_nick.replace("-", " ")
    except (ValueError, TypeError):
        return "unknown"


def state_names(words):
    names = []
    for i, word in enumerate(words):
        for bit in range(32):
            if word & (1 << bit):
                try:
                    names.append(Atspi.StateType(i * 32 + bit).value_nick.replace("-", " "))
                except (ValueError, TypeError):
                    names.append("state %d" % (i * 32 + bit))
    return sorted(names)


def name_matches(pattern, name):
    if pattern is None:
        return True
    if pattern.startswith("re:"):
        return re.search(pattern[3:], name) is not None
    return pattern == name


class Node:
    """One accessible object: its bus name and object path."""

    def __init__(self, bus_name, path):
        self.bus_name = bus_name
        self.path = path

    def __eq__(self, other):
        return isinstance(other, Node) and (self.bus_name, self.path) == (other.bus_name, other.path)

    def __hash__(self):
        return hash((self.bus_name, self.path))

    def __repr__(self):
        return "Node(%s, %s)" % (self.bus_name, self.path)


class Driver:
    def __init__(self, call_timeout=5.0, bus_address=None):
        self.call_timeout_ms = int(call_timeout * 1000)
        address = bus_address or os.environ.get("AT_SPI_BUS_ADDRESS") or self._bus_address()
        try:
            self.bus = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None,
                None,
            )
        except GLib.Error as e:
            raise DriverError("cannot connect to the accessibility bus: %s" % e.message)
        self.bus.set_exit_on_close(False)

    def _bus_address(self):
        try:
            session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            reply = session.call_sync(
                "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, self.call_timeout_ms, None)
        except GLib.Error as e:
            raise DriverError("no accessibility bus: %s" % e.message)
        return reply.unpack()[0]

    # --- calls

    def call(self, node, interface, method, args=None, reply_type=None, timeout_ms=None):
        try:
            reply = self.bus.call_sync(
                node.bus_name, node.path, interface, method, args,
                GLib.VariantType.new(reply_type) if reply_type else None,
                Gio.DBusCallFlags.NO_AUTO_START, timeout_ms or self.call_timeout_ms, None)
        except GLib.Error as e:
            raise DriverError("%s.%s on %s: %s" % (interface, method, node.path, e.message))
        return reply.unpack() if reply is not None else ()

    def prop(self, node, interface, name):
        value = self.call(node, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, name)),
                          "(v)")[0]
        return value

    def name(self, node):
        return self.prop(node, ACCESSIBLE, "Name")

    def role(self, node):
        return role_name(self.call(node, ACCESSIBLE, "GetRole", None, "(u)")[0])

    def states(self, node):
        return state_names(self.call(node, ACCESSIBLE, "GetState", None, "(au)")[0])

    def interfaces(self, node):
        return sorted(i.rsplit(".", 1)[-1] for i in self.call(node, ACCESSIBLE, "GetInterfaces", None, "(as)")[0])

    def children(self, node):
        return [Node(b, p) for b, p in self.call(node, ACCESSIBLE, "GetChildren", None, "(a(so))")[0]
                if p != NULL_PATH]

    def parent(self, node):
        bus_name, path = self.prop(node, ACCESSIBLE, "Parent")
        return None if path == NULL_PATH else Node(bus_name, path)

    # --- applications and the tree

    def apps(self):
        return self.children(Node(REGISTRY, ROOT_PATH))

    def find_app(self, name="Brenlow", wait=10.0):
        deadline = time.monotonic() + wait
        while True:
            for app in self.apps():
                try:
                    if self.name(app) == name:
                        return app
                except DriverError:
                    pass  # an application that went away meanwhile
            if time.monotonic() >= deadline:
                raise NotFound("no application named %r on the accessibility bus" % name)
            time.sleep(0.1)

    def describe(self, node, depth=0):
        row = {
            "role": self.role(node),
            "name": self.name(node),
            "states": self.states(node),
            "interfaces": self.interfaces(node),
            "depth": depth,
            "path": node.path,
        }
        # A list that draws only some of its rows tells how many it holds, and each drawn row its place.
        if "Table" in row["interfaces"]:
            row["rows"] = self.prop(node, "org.a11y.atspi.Table", "NRows")
        attributes = self.call(node, ACCESSIBLE, "GetAttributes", None, "(a{ss})")[0]
        if attributes:
            row["attributes"] = dict(attributes)
        return row

    def walk(self, root, budget=10.0):
        """The subtree under `root` (root included) in document order, as dicts with role, name, states,
        interfaces, depth and path, and "rows" (a table's) and "attributes" when the node has them."""
        deadline = time.monotonic() + budget
        rows = []
        stack = [(root, 0)]
        while stack:
            if time.monotonic() > deadline:
                raise DriverError("walking the tree took longer than %.1f s" % budget)
            node, depth = stack.pop()
            try:
                row = self.describe(node, depth)
                kids = self.children(node)
            except DriverError:
                if node == root:
                    raise
                continue  # removed while walking
            row["node"] = node
            rows.append(row)
            stack.extend((k, depth + 1) for k in reversed(kids))
        return rows

    def find_all(self, root, role=None, name=None, states=(), budget=10.0):
        return [r for r in self.walk(root, budget)
                if (role is None or r["role"] == role) and name_matches(name, r["name"])
                and all(s in r["states"] for s in states)]

    def find(self, root, role=None, name=None, states=(), wait=5.0):
        """The first node under `root` with this role, name and states, waiting up to `wait` seconds."""
        deadline = time.monotonic() + wait
        while True:
            found = self.find_all(root, role, name, states, budget=max(wait, 1.0))
            if found:
                return found[0]["node"]
            if time.monotonic() >= deadline:
                raise NotFound("no %s named %r with states %s" % (role or "node", name, list(states)))
            time.sleep(0.05)

    def wait_gone(self, root, role=None, name=None, wait=5.0):
        deadline = time.monotonic() + wait
        while self.find_all(root, role, name, budget=max(wait, 1.0)):
            if time.monotonic() >= deadline:
                raise DriverError("%s named %r still there" % (role or "node", name))
            time.sleep(0.05)

    # --- doing things

    def actions(self, node):
        return [a[0] for a in self.call(node, "org.a11y.atspi.Action", "GetActions", None, "(a(sss))")[0]]

    def do_action(self, node, index=0):
        return self.call(node, "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (index,)), "(b)")[0]

    def grab_focus(self, node):
        return self.call(node, "org.a11y.atspi.Component", "GrabFocus", None, "(b)")[0]

    def extents(self, node, screen=True):
        return list(self.call(node, "org.a11y.atspi.Component", "GetExtents",
                              GLib.Variant("(u)", (0 if screen else 1,)), "((iiii))")[0])

    def get_text(self, node):
        return self.call(node, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)), "(s)")[0]

    def set_text(self, node, text):
        return self.call(node, "org.a11y.atspi.EditableText", "SetTextContents", GLib.Variant("(s)", (text,)),
                         "(b)")[0]

    def insert_text(self, node, position, text):
        return self.call(node, "org.a11y.atspi.EditableText", "InsertText",
                         GLib.Variant("(isi)", (position, text, len(text.encode()))), "(b)")[0]

    def type_text(self, node, text, position=None):
        """Inserts `text` one character at a time, each right after the previous one, as a screen reader
        passes on typed characters (faster than the window draws frames)."""
        if position is None:
            position = self.prop(node, "org.a11y.atspi.Text", "CharacterCount")
        done = True
        for i, c in enumerate(text):
            done = self.insert_text(node, position + i, c) and done
        return done

    def delete_text(self, node, start, end):
        return self.call(node, "org.a11y.atspi.EditableText", "DeleteText", GLib.Variant("(ii)", (start, end)),
                         "(b)")[0]

    def wait_text(self, node, text, wait=5.0):
        deadline = time.monotonic() + wait
        while True:
            current = self.get_text(node)
            if current == text:
                return current
            if time.monotonic() >= deadline:
                raise NotFound("the text is %r, not %r" % (current, text))
            time.sleep(0.05)

    # --- events

    @contextlib.contextmanager
    def listen(self, kinds=("announcement",), sender=None):
        """Collects events of these kinds (keys of EVENT_MEMBERS) while the block runs. The application
        emits an event only while a listener is registered for it, so this registers with the registry
        and yields once the registration is in place."""
        listener = _Listener(self, kinds, sender)
        try:
            yield listener
        finally:
            listener.close()


class _Listener:
    def __init__(self, driver, kinds, sender):
        self.driver = driver
        self.events = []
        self.subscriptions = []
        self.registered = []
        self.context = GLib.MainContext.default()
        unknown = [k for k in kinds if k not in EVENT_MEMBERS]
        if unknown:
            raise DriverError("unknown event kinds: %s" % ", ".join(unknown))
        for kind in kinds:
            self.subscriptions.append(driver.bus.signal_subscribe(
                sender, EVENT_OBJECT, EVENT_MEMBERS[kind], None, None, Gio.DBusSignalFlags.NONE, self._on_signal,
                kind))
            event = "object:state-changed:showing" if kind == "announcement" else "object:" + kind
            self._registry("RegisterEvent", event)
            self.registered.append(event)
        # The registry tells the applications; a round trip through each of them makes sure they heard.
        for app in driver.apps():
            with contextlib.suppress(DriverError):
                driver.name(app)
        self.pump(0.05)

    def _registry(self, method, event):
        node = Node(REGISTRY, "/org/a11y/atspi/registry")
        # Newer registries take the event, its properties and the application; older ones the event only.
        try:
            self.driver.call(node, "org.a11y.atspi.Registry", method,
                             GLib.Variant("(sass)", (event, [], "")))
        except DriverError:
            self.driver.call(node, "org.a11y.atspi.Registry", method, GLib.Variant("(s)", (event,)))

    def _on_signal(self, _conn, sender, path, _iface, member, params, kind):
        detail, detail1, detail2, any_data, _props = params.unpack()
        value = any_data
        if isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], str) and value[1].startswith("/"):
            value = {"bus_name": value[0], "path": value[1]}
        text = detail
        if kind == "announcement":
            if detail != "showing" or detail1 != 1:
                return
            node = Node(sender, path)
            try:
                if self.driver.role(node) != "notification":
                    return
                labels = [self.driver.name(k) for k in self.driver.children(node)]
                text = " ".join(t for t in labels if t) or self.driver.name(node)
            except DriverError:
                return  # gone again before it could be read
        self.events.append({"kind": kind, "sender": sender, "path": path, "detail": detail,
                            "detail1": detail1, "detail2": detail2, "data": value, "text": text})

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not self.context.iteration(False):
                time.sleep(0.005)

    def wait_for(self, predicate, timeout=5.0):
        """The first collected event for which predicate(event) holds, waiting up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            while seen < len(self.events):
                event = self.events[seen]
                seen += 1
                if predicate(event):
                    return event
            if time.monotonic() >= deadline:
                raise NotFound("no matching event within %.1f s" % timeout)
            self.pump(0.02)

    def close(self):
        for sub in self.subscriptions:
            self.driver.bus.signal_unsubscribe(sub)
        for event in self.registered:
            with contextlib.suppress(DriverError):
                self._registry("DeregisterEvent", event)
        self.subscriptions = []
        self.registered = []


# --- command line

def _print(value):
    print(json.dumps(value, ensure_ascii=False), flush=True)


def _row(r):
    return {k: v for k, v in r.items() if k != "node"}


def main(argv):
    parser = argparse.ArgumentParser(description="AT-SPI test client")
    parser.add_argument("command", choices=["tree", "find", "action", "focus", "get-text", "set-text", "insert-text",
                                            "delete-text", "wait-text", "extents", "listen", "gone", "focused"])
    parser.add_argument("--app", default="Brenlow")
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--states", default="")
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--position", type=int)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--end", type=int, default=-1)
    parser.add_argument("--text")
    parser.add_argument("--events", default="announcement")
    parser.add_argument("--until-text")
    parser.add_argument("--wait", type=float, default=10.0)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--extents", action="store_true")
    args = parser.parse_args(argv)
    args.wait *= time_scale()
    args.timeout *= time_scale()
    states = [s for s in args.states.split(",") if s]
    try:
        d = Driver(call_timeout=5.0 * time_scale())
        app = d.find_app(args.app, wait=args.wait)
        if args.command == "tree":
            rows = d.walk(app, budget=args.wait)
            if args.extents:
                for r in rows:
                    if "Component" in r["interfaces"]:
                        with contextlib.suppress(DriverError):  # removed since the walk
                            r["extents"] = d.extents(r["node"], screen=False)
            _print([_row(r) for r in rows])
        elif args.command == "focused":
            found = d.find_all(app, states=["focused"], budget=max(args.wait, 1.0))
            _print(_row(found[0]) if found else {})
        elif args.command == "gone":
            d.wait_gone(app, args.role, args.name, wait=args.wait)
            _print({"gone": True})
        elif args.command == "listen":
            with d.listen(args.events.split(","), sender=app.bus_name) as events:
                _print({"ready": True})
                deadline = time.monotonic() + args.timeout
                printed = 0
                while time.monotonic() < deadline:
                    events.pump(0.02)
                    while printed < len(events.events):
                        e = events.events[printed]
                        printed += 1
                        _print(e)
                        if args.until_text is not None and e["text"] == args.until_text:
                            return 0
                if args.until_text is not None:
                    return 1
        else:
            node = d.find(app, args.role, args.name, states, wait=args.wait)
            if args.command == "find":
                _print(_row(d.describe(node)))
            elif args.command == "action":
                _print({"done": all([d.do_action(node, args.index) for _ in range(args.repeat)])})
            elif args.command == "focus":
                _print({"done": d.grab_focus(node)})
            elif args.command == "extents":
                _print({"screen": d.extents(node, True), "window": d.extents(node, False)})
            elif args.command == "get-text":
                _print({"text": d.get_text(node)})
            elif args.command == "set-text":
                _print({"done": d.set_text(node, args.text or "")})
            elif args.command == "insert-text":
                _print({"done": d.type_text(node, args.text or "", args.position)})
            elif args.command == "delete-text":
                _print({"done": d.delete_text(node, args.start, args.end)})
            elif args.command == "wait-text":
                _print({"text": d.wait_text(node, args.text or "", wait=args.wait)})
    except NotFound as e:
        _print({"error": str(e)})
        return 1
    except DriverError as e:
        _print({"error": str(e)})
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
