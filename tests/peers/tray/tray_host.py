#!/usr/bin/python3
"""A tray host for whole-program tests on a private session bus.

  tray_host.py serve FILE        owns org.kde.StatusNotifierWatcher; each item that registers is appended to FILE
                                 as "BUS_NAME OBJECT_PATH"
  tray_host.py menu FILE         prints the menu of the first registered item: one "id<TAB>label<TAB>enabled" line
                                 per entry, separators as "id<TAB>-<TAB>-"
  tray_host.py click FILE LABEL  sends the dbusmenu "clicked" event to the entry labelled LABEL
  tray_host.py prop FILE NAME    prints the property NAME of the first registered item ("IconName", ...)

The indicator library exports its menu over com.canonical.dbusmenu once a watcher is present; without one it falls
back to an XEmbed icon that cannot be scripted.
"""
import os
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The item names either its object path (we take the sender's bus name) or a bus name (default path).
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(f"{name}{path}")
        with open(self.record, "a") as f:
            f.write(f"{name} {path}\n")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
        }


def serve(record):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, record)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    # Ready: the test waits for this file before it starts the program.
    with open(record + ".ready", "w") as f:
        f.write(str(os.getpid()))
    _ = (watcher, name)
    GLib.MainLoop().run()


def first_item(record):
    # The newest registration: an earlier process of the same test (one that only seeded the data) may have
    # registered an item before it ended.
    with open(record) as f:
        lines = [l.split() for l in f if l.strip()]
    line = lines[-1] if lines else []
    if len(line) != 2:
        raise SystemExit("no tray item registered")
    bus = dbus.SessionBus()
    item = bus.get_object(line[0], line[1])
    return bus, line[0], item


def menu_proxy(record):
    bus, name, item = first_item(record)
    path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return bus.get_object(name, path)


def entries(record):
    menu = menu_proxy(record)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    out = []
    for child in layout[2]:
        ident, props = int(child[0]), child[1]
        if props.get("type", "") == "separator":
            out.append((ident, None, None))
            continue
        label = str(props.get("label", ""))
        out.append((ident, label, bool(props.get("enabled", True))))
    return menu, out


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    cmd, record = argv[1], argv[2]
    if cmd == "serve":
        serve(record)
    elif cmd == "menu":
        _, items = entries(record)
        for ident, label, enabled in items:
            print(f"{ident}\t-\t-" if label is None else f"{ident}\t{label}\t{int(enabled)}")
    elif cmd == "click" and len(argv) == 4:
        menu, items = entries(record)
        ids = [i for i, label, _ in items if label == argv[3]]
        if not ids:
            raise SystemExit(f"no menu entry '{argv[3]}'")
        menu.Event(dbus.Int32(ids[0]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
    elif cmd == "prop" and len(argv) == 4:
        _, _, item = first_item(record)
        print(str(item.Get(ITEM, argv[3], dbus_interface=dbus.PROPERTIES_IFACE)))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
