"""A relay between tavctl and tavd inside a device image, run with the configured agent's
interpreter so that the daemon serves it: it listens on a socket of its own, takes one
tavctl connection, passes tavctl's frames to the daemon and the daemon's back, and
tampers with the reports of the job on the way as its mode says.

    sealrelay.py LISTEN_PATH DAEMON_PATH MODE RECORD_FILE

Modes: pass (nothing changed), record (nothing changed; the job's reports are kept in
RECORD_FILE), alter (one hex digit of the second report of the job changed), drop (the
second dropped), swap (the second and third swapped), strip (the seal left out), replay
(tavctl's command is not passed on; the recorded job goes back in its place). It prints
"ready" once it listens and ends when tavctl's connection does. Standard library only."""

import json
import os
import re
import select
import socket
import sys

from tavtest import frames

SEAL = 20
DEV_INF = 4
HEX_RUN = re.compile(rb"[0-9a-f]{40}")


def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def member(payload):
    """The number of the report's oneof member: the first length-delimited top-level field
    from 4 on."""
    at = 0
    while at < len(payload):
        key, at = varint(payload, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            _, at = varint(payload, at)
        elif kind == 2:
            n, at = varint(payload, at)
            if number >= DEV_INF:
                return number
            at += n
        else:
            return None
    return None


def alter(payload):
    m = HEX_RUN.search(payload)
    assert m, "no digest to alter"
    at = m.start()
    digit = b"1" if payload[at:at + 1] == b"0" else b"0"
    return payload[:at] + digit + payload[at + 1:]


class Tamper:
    """The daemon's frames to tavctl: the job's reports (not the device information) as the
    mode says. feed() returns the frames to pass on."""

    def __init__(self, mode, record):
        self.mode, self.record = mode, record
        self.job = 0          # job reports seen, the seal included
        self.held = None
        self.recorded = []

    def feed(self, name, payload):
        if name != "soc_ul" or member(payload) in (None, DEV_INF):
            return [(name, payload)]
        self.job += 1
        is_seal = member(payload) == SEAL
        if self.mode == "record":
            self.recorded.append(payload.hex())
            if is_seal:
                with open(self.record, "w") as f:
                    json.dump(self.recorded, f)
        if self.mode == "alter" and self.job == 2:
            return [(name, alter(payload))]
        if self.mode == "drop" and self.job == 2:
            return []
        if self.mode == "swap" and self.job == 2:
            self.held = payload
            return []
        if self.mode == "swap" and self.job == 3:
            return [(name, payload), (name, self.held)]
        if self.mode == "strip" and is_seal:
            return []
        return [(name, payload)]


def received(sock, reader):
    """The whole frames (name, payload) that one read of sock completes; None at its end."""
    data = sock.recv(65536)
    if not data:
        return None
    return [(name, payload) for kind, name, payload in reader.feed(data) if kind == "frame"]


def main():
    listen_path, daemon_path, mode, record = sys.argv[1:5]
    if os.path.exists(listen_path):
        os.unlink(listen_path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(listen_path)
    server.listen(1)
    print("ready", flush=True)
    client, _ = server.accept()
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    daemon.connect(daemon_path)
    tamper = Tamper(mode, record)
    from_client, from_daemon = frames.FrameReader(), frames.FrameReader()
    replayed = False
    while True:
        ready, _, _ = select.select([client, daemon], [], [])
        if client in ready:
            got = received(client, from_client)
            if got is None:
                break
            for name, payload in got:
                if mode == "replay" and name == "soc_dl":
                    # The command stays here: the recorded job answers it.
                    if not replayed:
                        with open(record) as f:
                            for hexed in json.load(f):
                                client.sendall(frames.encode_frame("soc_ul", bytes.fromhex(hexed)))
                        replayed = True
                    continue
                daemon.sendall(frames.encode_frame(name, payload))
        if daemon in ready:
            got = received(daemon, from_daemon)
            if got is None:
                break
            for name, payload in got:
                for out_name, out_payload in tamper.feed(name, payload):
                    client.sendall(frames.encode_frame(out_name, out_payload))
    client.close()
    daemon.close()


if __name__ == "__main__":
    main()
