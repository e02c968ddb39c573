"""A batch peer of the daemon's local socket for the soak and fault tests: it runs inside
the device image (image interpreter, standard library only) and does in one request what
would take thousands of round trips through the test agent's relay.

Requests on stdin and replies on stdout, one JSON object a line; every reply has "ok":

  {"op": "cycles", "count": N, "devinfo": TEXT}
      N link cycles, each on a new connection: "connected", a device-information request
      answered with TEXT, "disconnected", close. Reply: "done", "wrong" (answers that were
      not TEXT), "reports" (soc_ul frames seen on the way), "seconds".
  {"op": "flood", "count": N, "bad_headers": H}
      N malformed frames on one connection, drawn in turn from FLOOD_KINDS, then H frames
      with an invalid header and one frame cut off by a close, each on a connection of its
      own. Reply: "sent" (count of each kind), "seconds".
  {"op": "burst", "count": N}
      opens N connections and keeps them open. Reply: "open".
  {"op": "hostile", "count": N, "seconds": S}
      opens up to N connections with non-blocking connects, retrying a full backlog or a
      refused connect for at most S seconds, and keeps them with the burst's. Reply:
      "open".
  {"op": "release"}
      closes the connections of the burst. Reply: "closed".

The frame codec and the batch loop are the test package's (tavtest.frames and
tavtest.socket_peer, installed in the tavtest/ directory beside this file).
"""

import sys
import time

from tavtest.frames import FrameReader, encode_frame, frame
from tavtest.socket_peer import connect, open_nonblocking, serve_batch


# Frames with a valid header and a body that is not a message the daemon accepts:
# (kind, bytes). Every kind keeps the stream in step, so they can follow each other on one
# connection.
FLOOD_KINDS = [
    ("unknown-name", frame(b"hello_world,3,abc\0")),
    ("no-separator", frame(b"client_conn_status\0")),
    ("one-separator", frame(b"req_info,req_devinfo\0")),
    ("length-field-zero", frame(b"client_conn_status,0,\0")),
    ("length-field-not-hex", frame(b"client_conn_status,zz,connected\0")),
    ("length-field-too-long", frame(b"client_conn_status,00009,connected\0")),
    ("length-beyond-body", frame(b"client_conn_status,ff,connected\0")),
    ("one-byte-body", frame(b"x")),
    ("empty-body", b"0000"),
    ("binary-body", frame(bytes(range(256)))),
]
# One in LONG_EVERY frames is the longest body a header can announce.
LONG_KIND = ("longest-body", frame(b"z" * 0xFFFF))
LONG_EVERY = 500
BAD_HEADER = b"00A0xyz"
CUT_OFF = b"0100client_conn_status,9,conn"




def exchange_devinfo(s, reader, want):
    """Sends a device-information request and reads up to the answer: (answer ok, reports
    seen before it)."""
    s.sendall(encode_frame("req_info", b"req_devinfo"))
    reports = 0
    s.settimeout(15)
    while True:
        data = s.recv(65536)
        if not data:
            return False, reports
        for kind, name, payload in reader.feed(data):
            if kind == "frame" and name == "resp_info":
                return payload == want, reports
            reports += 1


def cycles(req):
    want = req["devinfo"].encode()
    wrong = reports = 0
    t0 = time.monotonic()
    for _ in range(req["count"]):
        s = connect()
        reader = FrameReader()
        s.sendall(encode_frame("client_conn_status", b"connected"))
        ok, seen = exchange_devinfo(s, reader, want)
        wrong += 0 if ok else 1
        reports += seen
        s.sendall(encode_frame("client_conn_status", b"disconnected"))
        s.close()
    return {"done": req["count"], "wrong": wrong, "reports": reports,
            "seconds": time.monotonic() - t0}


def flood(req):
    sent = {}
    t0 = time.monotonic()
    s = connect()
    batch = []
    for i in range(req["count"]):
        kind, data = LONG_KIND if i % LONG_EVERY == LONG_EVERY - 1 else \
            FLOOD_KINDS[i % len(FLOOD_KINDS)]
        sent[kind] = sent.get(kind, 0) + 1
        batch.append(data)
        if len(batch) == 64:
            s.sendall(b"".join(batch))
            batch = []
    s.sendall(b"".join(batch))
    s.close()
    for _ in range(req.get("bad_headers", 0)):
        b = connect()
        b.sendall(BAD_HEADER)
        b.close()
    sent["bad-header"] = req.get("bad_headers", 0)
    c = connect()
    c.sendall(CUT_OFF)
    c.close()
    sent["cut-off"] = 1
    return {"sent": sent, "seconds": time.monotonic() - t0}


def main():
    burst = []

    def open_burst(req):
        for _ in range(req["count"]):
            burst.append(connect())
        return {"open": len(burst)}

    def hostile(req):
        socks, _ = open_nonblocking(req["count"], req.get("seconds", 10))
        burst.extend(socks)
        return {"open": len(socks)}

    def release(req):
        for s in burst:
            s.close()
        closed = len(burst)
        burst.clear()
        return {"closed": closed}

    return serve_batch({"cycles": cycles, "flood": flood, "burst": open_burst,
                                 "hostile": hostile, "release": release})


if __name__ == "__main__":
    sys.exit(main())
