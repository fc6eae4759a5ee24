#!/usr/bin/env python3
"""A desktop notification service that records what it is sent.

Run under dbus-run-session: it takes the name org.freedesktop.Notifications
on the session bus, appends each notification as one JSON line
{"summary": ..., "body": ...} to the record file, and once it owns the name
writes the bus address to the ready file (written aside, then renamed, so a
reader never sees half of it). Ends on SIGTERM.

Usage: recording_notifications.py RECORD_FILE READY_FILE [refuse]
With "refuse" every notification is answered with a D-Bus error.
"""
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, record, refuse):
        super().__init__(bus, PATH)
        self.record = record
        self.refuse = refuse
        self.next_id = 1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if self.refuse:
            raise dbus.exceptions.DBusException("refused", name=BUS_NAME + ".Error.Refused")
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"summary": str(summary), "body": str(body)}) + "\n")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "zedod-tests", "1.0", "1.2")

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    record, ready = sys.argv[1], sys.argv[2]
    refuse = len(sys.argv) > 3 and sys.argv[3] == "refuse"
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    recorder = Recorder(bus, record, refuse)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    with open(ready + ".tmp", "w", encoding="utf-8") as f:
        f.write(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    os.rename(ready + ".tmp", ready)
    loop.run()
    del name, recorder


if __name__ == "__main__":
    main()
