#!/usr/bin/python3
"""A stand-in desktop notification service for the window tests.

Owns org.freedesktop.Notifications on the session bus and appends every Notify
and CloseNotification call as one JSON line to the file named by the first
argument. While a file named <first argument>.hang exists, Notify calls are
recorded but never answered (a service that hangs); while <first
argument>.markup exists, the service lists "body-markup" among its
capabilities.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.out = out
        self.next_id = 1
        self.held = []

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout, reply, error):
        hang = os.path.exists(self.out + ".hang")
        # A replacement keeps the id it replaces, as a notification server does.
        notification_id = int(replaces_id) if replaces_id else self.next_id + 1
        if not replaces_id and not hang:
            self.next_id += 1
        self.record({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                     "replaces_id": int(replaces_id), "id": notification_id})
        if hang:
            self.held.append(reply)
            return
        reply(dbus.UInt32(notification_id))

    def record(self, entry):
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        if os.path.exists(self.out + ".markup"):
            return ["body", "body-markup"]
        return ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "nimbrel-tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.record({"close": int(notification_id)})


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    recorder = Recorder(bus, sys.argv[1])
    loop = GLib.MainLoop()
    print("ready", flush=True)
    loop.run()
    del name, recorder


if __name__ == "__main__":
    main()
