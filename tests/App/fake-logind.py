#!/usr/bin/python3
# Stands in for logind on a private bus (the one in DBUS_SYSTEM_BUS_ADDRESS):
# owns org.freedesktop.login1, waits, then announces PrepareForSleep(true) and,
# after a pause, PrepareForSleep(false).
import sys
import time

import dbus
import dbus.lowlevel

bus = dbus.SystemBus()
bus.request_name("org.freedesktop.login1")
print("ready", flush=True)
time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 0.5)
for start in (True, False):
    message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep")
    message.append(start, signature="b")
    bus.send_message(message)
    bus.flush()
    time.sleep(0.3)
