"""What the programs on the daemon's local socket share inside a device image (the test
agent and the suites' batch peers): the socket's path, connecting to it, and the batch
peers' request loop. Standard library only."""

import json
import socket
import sys
import time

SOCKET_PATH = "/dev/socket/logd_client"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCKET_PATH)
    return s


def open_nonblocking(count, seconds):
    """Up to count connections made with non-blocking connects within seconds, as
    (sockets, refused): a full backlog (the daemon has not accepted yet) and a refused
    connect (counted) are tried again after a moment."""
    end = time.monotonic() + seconds
    socks = []
    refused = 0
    while len(socks) < count and time.monotonic() < end:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(SOCKET_PATH)
        except (BlockingIOError, InterruptedError):
            s.close()
            time.sleep(0.002)
            continue
        except OSError:
            s.close()
            refused += 1
            time.sleep(0.005)
            continue
        socks.append(s)
    return socks, refused


def serve_batch(ops):
    """A batch peer's loop: one JSON request a line on stdin, handled by ops[request's
    "op"], which returns the reply; the reply goes to stdout as one JSON line with "ok"
    (false with "error" when the request failed)."""
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        try:
            handle = ops.get(req.get("op"))
            if handle is None:
                raise ValueError("unknown op %r" % req.get("op"))
            reply = handle(req)
            reply["ok"] = True
        except (OSError, KeyError, ValueError) as err:
            reply = {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}
        emit(reply)
    return 0
