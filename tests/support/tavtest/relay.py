"""The test's side of the programs it runs inside a device image: the test agent's
counterpart, which relays frames through the agent's connections to the daemon, and the
batch peers of the suites, each one JSON request and reply a line."""

import binascii
import collections
import json
import os
import subprocess
import threading
import time

import tavimage
from tavtest import layout, logs, schema

# The import path of a test program that runs on the host (not in an image) and imports
# this package.
HOST_PYTHONPATH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Agent:
    """Drives the test agent (tavtest.agent) running inside the image with the interpreter
    at exe."""

    def __init__(self, daemon, exe, pb, errfile):
        self.pb = pb
        self._err = open(errfile, "ab")
        self.proc = daemon.spawn([exe, "-S", "-B", "-u", "-m", "tavtest.agent"],
                                 env=layout.program_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=self._err)
        self._cv = threading.Condition()
        self._replies = {}
        self._frames = collections.defaultdict(collections.deque)
        self.bad = []       # badframe events: the daemon wrote something that is no frame
        self.eofs = []
        self._seq = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pid = self.request("pid")["pid"]

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self._cv:
                if "seq" in ev:
                    self._replies[ev["seq"]] = ev
                elif ev["ev"] == "frame":
                    self._frames[ev["conn"]].append(
                        (ev["name"], binascii.unhexlify(ev["payload"]), time.monotonic()))
                elif ev["ev"] == "badframe":
                    self.bad.append(ev)
                elif ev["ev"] == "eof":
                    self.eofs.append(ev["conn"])
                self._cv.notify_all()
        with self._cv:
            self._replies["gone"] = True
            self._cv.notify_all()

    def request(self, op, timeout=60, **kw):
        self._seq += 1
        seq = self._seq
        kw.update(op=op, seq=seq)
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()
        with self._cv:
            ok = self._cv.wait_for(lambda: seq in self._replies or "gone" in self._replies,
                                   timeout)
            assert ok and seq in self._replies, "the test agent did not answer %r" % op
            reply = self._replies.pop(seq)
        assert reply["ok"], "test agent: %s failed: %s" % (op, reply.get("error"))
        return reply

    # -- sending --
    def open(self, conn):
        self.request("open", conn=conn)

    def close_conn(self, conn):
        self.request("close", conn=conn)

    def send(self, conn, name, payload):
        self.request("send", conn=conn, name=name, payload=payload.hex())

    def raw(self, conn, data):
        self.request("raw", conn=conn, data=data.hex())

    def status(self, conn, word):
        self.send(conn, "client_conn_status", word.encode())

    def command(self, conn, kind, cmd, type_=0):
        self.send(conn, "soc_dl", schema.command_bytes(self.pb, kind, cmd, type_))

    def req_info(self, conn, payload=b"req_devinfo"):
        self.send(conn, "req_info", payload)

    # -- receiving --
    def next_frame(self, conn, timeout):
        """(name, payload) of the next frame on conn, or None after timeout seconds."""
        with self._cv:
            if not self._cv.wait_for(lambda: self._frames[conn], timeout):
                return None
            name, payload, _ = self._frames[conn].popleft()
            return name, payload

    def next_report(self, conn, timeout, undecodable=None):
        """The next report on conn, decoded; None after timeout seconds. With a list as
        undecodable, a report that does not decode is added to it (as its error text) and
        passed over instead of failing the test at once."""
        while True:
            frame = self.next_frame(conn, timeout)
            if frame is None:
                return None
            name, payload = frame
            assert name == "soc_ul", "expected a report, got a %r frame" % name
            try:
                return schema.decode_report(self.pb, payload)
            except AssertionError as err:
                if undecodable is None:
                    raise
                undecodable.append(str(err))

    def quiet(self, conn, seconds=None):
        """The frames that arrive on conn within the next seconds, by default a quiet
        window (normally none)."""
        time.sleep(logs.quiet_window() if seconds is None else seconds)
        with self._cv:
            got = [(n, p) for n, p, _ in self._frames[conn]]
            self._frames[conn].clear()
            return got

    def drain(self, conn):
        with self._cv:
            self._frames[conn].clear()

    def close(self):
        tavimage.close_process(self.proc)
        self._err.close()


def spawn_as(daemon, uid, argv, env=None, **popen_args):
    """Starts argv inside the image next to tavd, as uid (the same number as gid, no
    supplementary groups); uid None runs it as the caller."""
    full = daemon.nsenter_argv(argv)
    if uid is not None:
        at = full.index("--")
        full[at:at] = ["--setuid", str(uid), "--setgid", str(uid)]
    return subprocess.Popen(full, env=env or {"PATH": "/system/bin"}, **popen_args)


class Peer:
    """One run of an in-image batch peer, the script at its image path: requests on stdin,
    one JSON reply a line. uid runs it as that user."""

    def __init__(self, daemon, script, exe=layout.BUILTIN_AGENT, errfile=None, uid=None):
        self._err = open(errfile or os.devnull, "ab")
        self.proc = spawn_as(daemon, uid, [exe, "-S", "-B", "-u", script],
                             env=layout.program_env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=self._err)

    def send(self, op, **kw):
        kw["op"] = op
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        assert line, "the batch peer ended without an answer"
        out = json.loads(line)
        assert out.get("ok"), "batch peer: %s" % out.get("error")
        return out

    def request(self, op, **kw):
        self.send(op, **kw)
        return self.reply()

    def close(self):
        tavimage.close_process(self.proc)
        self._err.close()
