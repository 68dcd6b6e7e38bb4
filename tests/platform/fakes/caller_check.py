"""The desktop portal's check of its callers, made as the real portal makes it: it opens the caller's
/proc/PID/root, which no other process of the user can do in a process that is not dumpable, and refuses
the call then; a caller it identified is remembered for the life of its connection.

The tests run as root, which could open it anyway: a probe program that gives up the privilege to trace
tells instead whether a process of the same user could read the caller's memory.
"""
import subprocess

import dbus

_known = set()


def refuse_unidentified(bus, sender, probe):
    """Prints "caller dumpable" or "caller not dumpable" for each call, and raises AccessDenied for a caller
    not yet identified that the probe cannot read; nothing at all when `probe` is None."""
    if probe is None:
        return
    pid = int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", "s", (sender,)))
    seen = subprocess.run([probe, "memory-readable", str(pid)], capture_output=True, text=True, check=False)
    readable = seen.stdout.strip() == "yes"
    print("caller dumpable" if readable else "caller not dumpable", flush=True)
    if sender in _known:
        return
    if not readable:
        raise dbus.exceptions.DBusException("Portal operation not allowed: Unable to open /proc/%d/root" % pid,
                                            name="org.freedesktop.DBus.Error.AccessDenied")
    _known.add(sender)
