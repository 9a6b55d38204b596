#!/usr/bin/env python3
"""Connect/play/disconnect cycles through `tarvo host` against `tarvo-server --pace 0`,
counting in which order each play's HQMEvent 11 (recordings listed) and 12 (playback
started) reach the host.

  bench/hqm_event_order.py build [cycles] [server binary]
"""
import json
import os
import re
import subprocess
import sys
import threading

build = sys.argv[1] if len(sys.argv) > 1 else "build"
cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 200
server_path = sys.argv[3] if len(sys.argv) > 3 else f"{build}/apps/tarvo-server/tarvo-server"
env = dict(os.environ, TARVO_PASSWORD="order-pw", TARVO_AUDIO_OUT="null")
server = subprocess.Popen([server_path, "--listen", "127.0.0.1:0", "--pace", "0"],
                          stdout=subprocess.PIPE, text=True, env=env)
port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
# The server logs every step; its pipe must not fill.
threading.Thread(target=lambda: server.stdout.read(), daemon=True).start()
host = subprocess.Popen([f"{build}/apps/tarvo/tarvo", "host"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, env=env)
next_id = 0


def call(name, *args):
    global next_id
    next_id += 1
    host.stdin.write(json.dumps({"id": next_id, "call": name, "args": list(args)}) + "\n")
    host.stdin.flush()
    return next_id


def until(predicate):
    """Reads lines until `predicate(line)` holds; returns the HQMEvent IDs seen on the way."""
    events = []
    for line in host.stdout:
        message = json.loads(line)
        if message.get("event") == "HQMEvent":
            events.append(message["args"][0])
        if predicate(message, events):
            return events
    raise SystemExit("tarvo host ended")


done = call("SetSVRVer", 7000)
until(lambda m, e: m.get("id") == done)
orders = {}
for cycle in range(cycles):
    done = call("HQMConnect", "127.0.0.1", "admin", "order-pw", port)
    until(lambda m, e: m.get("id") == done)
    call("HQMPlay", "20240229", "100000", "100059", 1, 0, 7000)
    events = until(lambda m, e: 11 in e and 12 in e or 2 in e)
    order = "11 then 12" if events.index(11) < events.index(12) else "12 then 11"
    orders[order] = orders.get(order, 0) + 1
    done = call("HQMDisconnect")
    until(lambda m, e: m.get("id") == done)
host.stdin.close()
host.wait()
server.terminate()
server.wait()
print(f"{cycles} cycles:", ", ".join(f"{k}: {v}" for k, v in sorted(orders.items())))
