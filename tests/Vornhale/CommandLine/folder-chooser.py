#!/usr/bin/python3
"""Stands in for the desktop portal's FileChooser on a private bus, for the command line's tests.

folder-chooser.py --address ADDRESS --log FILE
                  (--answer PATH | --answers ANSWER... | --cancel | --fail | --vanish | --hold)

Owns org.freedesktop.portal.Desktop and answers OpenFile with a request handle at the path the
caller's handle_token names, then signals the request's Response: PATH as a file URI (--answer),
each call the next of ANSWERS, a path or "cancel", the last one for every call after it
(--answers), a cancel (--cancel), or nothing at all, leaving the bus instead (--vanish) or
staying (--hold); --fail returns a D-Bus error for the call. Every call is written to FILE as one
JSON line (parent window, title, options; current_folder as text with "nul" telling whether it
ended in a NUL byte). Prints "ready" once the name is owned.
"""
import argparse
import json
import sys
import urllib.parse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        raw = bytes(int(b) for b in value)
        return {"text": raw.rstrip(b"\0").decode("utf-8", "replace"), "nul": raw.endswith(b"\0")}
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    return repr(value)


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, options, loop):
        super().__init__(bus, PATH)
        self.bus = bus
        self.options = options
        self.loop = loop
        self.requests = []
        self.calls = 0

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        with open(self.options.log, "a") as log:
            log.write(json.dumps({"parent": str(parent), "title": str(title),
                                  "options": {str(k): plain(v) for k, v in options.items()}}) + "\n")
        if self.options.fail:
            raise dbus.exceptions.DBusException("the chooser could not be shown",
                                                name="org.freedesktop.portal.Error.Failed")
        token = str(options.get("handle_token", "t"))
        path = PATH + "/request/" + sender[1:].replace(".", "_") + "/" + token
        request = Request(self.bus, path)
        self.requests.append(request)
        answer = self.options.answer
        if self.options.answers:
            answer = self.options.answers[min(self.calls, len(self.options.answers) - 1)]
        self.calls += 1
        GLib.idle_add(self.answer, request, answer)
        return dbus.ObjectPath(path)

    def answer(self, request, answer):
        if self.options.hold:
            return False
        if self.options.vanish:
            self.loop.quit()
        elif self.options.cancel or answer == "cancel":
            request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
        else:
            uri = "file://" + urllib.parse.quote(answer)
            request.Response(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array([uri], signature="s")},
                                                             signature="sv"))
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--log", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--answer")
    group.add_argument("--answers", nargs="+")
    group.add_argument("--cancel", action="store_true")
    group.add_argument("--fail", action="store_true")
    group.add_argument("--vanish", action="store_true")
    group.add_argument("--hold", action="store_true")
    options = parser.parse_args()

    bus = dbus.bus.BusConnection(options.address, mainloop=DBusGMainLoop())
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    portal = Portal(bus, options, loop)
    print("ready", flush=True)
    loop.run()
    del portal, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
