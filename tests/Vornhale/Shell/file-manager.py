#!/usr/bin/python3
"""Stands in for the desktop's file manager on a private bus, for the window's tests.

file-manager.py ADDRESS

Owns org.freedesktop.FileManager1 and prints one line per call, "ShowItems URI... startup=ID"
(ShowFolders and ShowItemProperties alike), answering each at once. Prints "ready" once the
name is owned.
"""
import sys

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def note(self, method, uris, startup):
        print(" ".join([method] + [str(uri) for uri in uris] + ["startup=" + str(startup)]), flush=True)

    @dbus.service.method(INTERFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup):
        self.note("ShowItems", uris, startup)

    @dbus.service.method(INTERFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup):
        self.note("ShowFolders", uris, startup)

    @dbus.service.method(INTERFACE, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup):
        self.note("ShowItemProperties", uris, startup)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    manager = FileManager(bus, "/org/freedesktop/FileManager1")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
