#!/usr/bin/python3
"""A stand-in desktop file-chooser service for the window tests.

Owns org.freedesktop.portal.Desktop on the session bus with its FileChooser
interface (version 3, so that folders are chosen through it too), and appends
every OpenFile call as one JSON line to the file named by the first argument:
the title, the directory and multiple flags, and the filters as
[name, [[kind, pattern], ...]] (kind 0 is a glob pattern). The call is then
answered as the file <first argument>.answer says at that moment: a JSON
object {"path": ...} chooses that path, {"hold": true} leaves the dialog
open until a file <first argument>.release exists (then every held dialog
is cancelled), anything else (or no file) cancels.
An application reaches this service only with GTK_USE_PORTAL=1, which also
sends its proxy lookups here: they are answered as a desktop without a proxy
answers them ("direct://").
"""
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
PROPS = "org.freedesktop.DBus.Properties"


class Recorder(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, PATH)
        self.bus = bus
        self.out = out
        self.held = []
        GLib.timeout_add(100, self.release_held)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender):
        filters = [[str(name), [[int(kind), str(pattern)] for kind, pattern in rules]]
                   for name, rules in options.get("filters", [])]
        self.record({"title": str(title), "directory": bool(options.get("directory", False)),
                     "multiple": bool(options.get("multiple", False)), "filters": filters})
        token = str(options.get("handle_token", "t"))
        handle = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        answer = None
        if os.path.exists(self.out + ".answer"):
            with open(self.out + ".answer", encoding="utf-8") as f:
                answer = json.load(f)
        if isinstance(answer, dict) and answer.get("hold"):
            self.held.append((sender, handle))
        else:
            # The answer follows the call's reply, as the request's signal.
            GLib.timeout_add(50, self.respond, sender, handle, answer)
        return dbus.ObjectPath(handle)

    def release_held(self):
        if self.held and os.path.exists(self.out + ".release"):
            for sender, handle in self.held:
                self.respond(sender, handle, None)
            self.held = []
        return True

    def respond(self, sender, handle, answer):
        msg = dbus.lowlevel.SignalMessage(handle, "org.freedesktop.portal.Request", "Response")
        msg.set_destination(sender)
        if isinstance(answer, dict) and "path" in answer:
            uri = GLib.filename_to_uri(answer["path"], None)
            msg.append(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")}, signature="ua{sv}")
        else:
            msg.append(dbus.UInt32(1), {"uris": dbus.Array([], signature="s")}, signature="ua{sv}")
        self.bus.send_message(msg)
        return False

    def record(self, entry):
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    @dbus.service.method("org.freedesktop.portal.ProxyResolver", in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return ["direct://"]

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == CHOOSER and prop == "version":
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == CHOOSER:
            return {"version": dbus.UInt32(3)}
        return dbus.Dictionary({}, signature="sv")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    recorder = Recorder(bus, sys.argv[1])
    loop = GLib.MainLoop()
    print("ready", flush=True)
    loop.run()
    del name, recorder


if __name__ == "__main__":
    main()
