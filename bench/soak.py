#!/usr/bin/env python3
"""Soak run of one control through `tarvo host` against `tarvo-server` on loopback.

Runs CYCLES connect/play/disconnect cycles (HQMConnect, HQMPlay, wait for playback to start,
HQMDisconnect) and then TALK talk-back cycles (message 106, wait for audio to flow,
AudioRecStop), and every 100 cycles prints the host's resident memory, open descriptors and
threads, so that a leak shows as a series that climbs.

    python3 bench/soak.py [--build build] [--cycles 2000] [--talk 500]
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

PASSWORD = "s0ak-run"


def sample(pid):
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return rss, fds, threads


class Host:
    def __init__(self, program):
        env = dict(os.environ, TARVO_AUDIO_OUT="null", TARVO_AUDIO_IN="tone:440")
        self.process = subprocess.Popen([program, "host"], text=True, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0

    def request(self, message):
        self.next_id += 1
        message["id"] = self.next_id
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        return self.wait(lambda m: m.get("id") == self.next_id)

    def call(self, name, *args):
        return self.request({"call": name, "args": list(args)})

    def wait(self, accept, limit=30.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("tarvo host ended")
            message = json.loads(line)
            if accept(message):
                return message
        raise RuntimeError("time ran out")


def hqm_event(*ids):
    return lambda m: m.get("event") == "HQMEvent" and m["args"][0] in ids


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--cycles", type=int, default=2000)
    parser.add_argument("--talk", type=int, default=500)
    options = parser.parse_args()
    tarvo = os.path.join(options.build, "apps/tarvo/tarvo")
    server_program = os.path.join(options.build, "apps/tarvo-server/tarvo-server")

    server = subprocess.Popen(
        [server_program, "--listen", "127.0.0.1:0", "--talkback", "127.0.0.1:0", "--pace", "0",
         "--users", "64"],
        env=dict(os.environ, TARVO_PASSWORD=PASSWORD), text=True, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL)
    ports = []
    while len(ports) < 2:
        line = server.stdout.readline()
        if "listening on" in line:
            ports.append(int(line.rsplit(":", 1)[1]))
    hqm_port, talk_port = ports
    # The server logs every connection: keep reading, or its log fills the pipe and stalls it.
    threading.Thread(target=server.stdout.read, daemon=True).start()
    host = Host(tarvo)
    pid = host.process.pid
    print("cycle,kind,rss_kB,fds,threads,seconds")
    started = time.monotonic()
    try:
        host.call("SetSVRVer", 7000)
        for cycle in range(1, options.cycles + 1):
            host.call("HQMConnect", "127.0.0.1", "admin", PASSWORD, hqm_port)
            host.call("HQMPlay", "20240229", "100000", "100030", 1, 0, 7000)
            event = host.wait(hqm_event(2, 9, 10, 12))
            if event["args"][0] != 12:
                sys.exit(f"cycle {cycle}: HQMEvent {event['args'][0]} instead of 12")
            host.call("HQMDisconnect")
            if cycle % 100 == 0:
                print(f"{cycle},play,%d,%d,%d,%.1f" % (*sample(pid), time.monotonic() - started),
                      flush=True)
        host.request({"set": "IPAddress", "value": "127.0.0.1"})
        host.request({"set": "dataPort", "value": str(talk_port)})
        for cycle in range(1, options.talk + 1):
            host.request({"post": 106})
            # Audio flows once the two-way meter reads more than nothing.
            deadline = time.monotonic() + 10
            while host.call("GetTwoWayDataRate")["result"] <= 0:
                if time.monotonic() > deadline:
                    sys.exit(f"talk-back cycle {cycle}: no audio within 10 s")
                time.sleep(0.02)
            host.call("AudioRecStop")
            if cycle % 100 == 0:
                print(f"{cycle},talk,%d,%d,%d,%.1f" % (*sample(pid), time.monotonic() - started),
                      flush=True)
    finally:
        host.process.stdin.close()
        host.process.wait(timeout=30)
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
