#!/usr/bin/python3
"""Stands in for the desktop portal's Settings on a private bus, for the UI tests.

portal-settings.py --address ADDRESS [--mute] [--set GROUP KEY TYPE VALUE]...

Owns org.freedesktop.portal.Desktop and answers Read (the value wrapped in a variant twice, as
the portal does) and ReadAll from its table; --mute takes calls and never answers them. Each line
"set GROUP KEY TYPE VALUE" on standard input changes the table and emits SettingChanged; TYPE is
u (a number) or b (true or false). Prints "ready" once the name is owned, "set" after each change.
"""
import argparse
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
NAME = "org.freedesktop.portal.Desktop"


def typed(kind, text):
    if kind == "u":
        return GLib.Variant("u", int(text))
    if kind == "b":
        return GLib.Variant("b", text == "true")
    raise ValueError("unknown type " + kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--mute", action="store_true")
    parser.add_argument("--set", nargs=4, action="append", default=[], metavar=("GROUP", "KEY", "TYPE", "VALUE"))
    options = parser.parse_args()

    table = {}
    for group, key, kind, value in options.set:
        table.setdefault(group, {})[key] = typed(kind, value)
    held = []  # the calls a mute portal never answers

    bus = Gio.DBusConnection.new_for_address_sync(
        options.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def call(connection, sender, path, interface, method, parameters, invocation):
        if options.mute:
            held.append(invocation)
            return
        if method == "Read":
            group, key = parameters.unpack()
            if key not in table.get(group, {}):
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
                return
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", table[group][key]),)))
        elif method == "ReadAll":
            (groups,) = parameters.unpack()
            chosen = {g: dict(values) for g, values in table.items() if not groups or g in groups}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (chosen,)))

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object(PATH, node.interfaces[0], call, get_property, None)
    owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if owned.unpack()[0] != 1:
        print("cannot own " + NAME, file=sys.stderr)
        return 1

    loop = GLib.MainLoop()

    def command(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 5 and words[0] == "set":
            _, group, key, kind, value = words
            table.setdefault(group, {})[key] = typed(kind, value)
            bus.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                            GLib.Variant("(ssv)", (group, key, table[group][key])))
            bus.flush_sync(None)
            print("set", flush=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
