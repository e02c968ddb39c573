"""A hostile peer of the daemon's local socket for the hostile-peer suite: it runs inside
the device image (image interpreter, standard library only), usually as an unprivileged
uid, and holds the connections of one attack.

Requests on stdin and replies on stdout, one JSON object a line; every reply has "ok":

  {"op": "open", "count": N, "seconds": S}
      opens up to N connections with non-blocking connects, retrying a full backlog for at
      most S seconds, and keeps them. Reply: "open" (connections held), "refused".
  {"op": "send", "data": HEX, "first": I, "count": K}
      writes the bytes to the held connections I .. I+K-1 (default: all). Reply: "sent".
  {"op": "unread"}
      bytes written to the held connections that the daemon has not read yet (SIOCOUTQ).
  {"op": "collect"}
      reads what the daemon sent on the held connections, without waiting. Reply:
      "frames" (names of the whole frames received), "closed" (connections the daemon
      has closed), "held".
  {"op": "release"}
      closes every held connection. Reply: "closed".
  {"op": "fork_exec", "agent": PATH, "frames": [HEX, ...]}
      connects, then forks: the parent replaces itself with PATH (which only sleeps) while
      this process, the child, keeps the connection and, once the parent runs PATH, sends
      the frames on it. The connection is held like the others. Reply: "parent", "child".
  {"op": "dns_answer", "labels": [HEX, ...]}
      sends a DNS response for the name of these labels, with one A record, to port 53 on
      lo, from an unprivileged port. Reply: "name" (the name's bytes, dotted, as HEX).
  {"op": "stall", "status": HEX, "command": HEX, "answer_length": L, "spare": K}
      becomes the report target that never reads: sends the status frame and the command
      frame, then as many device-information requests as leave room for only K more
      frames in its socket once their answers (bodies of L bytes) are in. Reply:
      "prefill" (the number of requests).
  {"op": "pid"}
      this process's pid.
  {"op": "churn", "count": N, "data": HEX}
      N short connections one after another, each writing the bytes and closing as soon as
      the daemon has read them (or has closed it). Reply: "done", "failed" (connections
      that could not be made or written).
  {"op": "spawn", "count": N, "rate": R, "data": HEX}
      N new processes, R a second, each connecting, writing the bytes and ending as soon
      as the daemon has read them (or has closed it). Reply: "spawned", "seconds".
  {"op": "take_pid", "pid": P, "uid": U, "seconds": S}
      (as root in a pid namespace of the daemon's) forks, with /proc/sys/kernel/ns_last_pid
      set to P - 1, until a child gets pid P; that child drops to uid U (and gid U, no
      groups), connects, and for S seconds takes what the daemon sends it. Reply:
      "child" (its pid), "tries", "frames" (names of the whole frames it received).

The frame codec and the batch loop are the test package's (tavtest.frames and
tavtest.socket_peer, installed in the tavtest/ directory beside this file).
"""

import binascii
import fcntl
import os
import resource
import signal
import socket
import struct
import sys
import termios
import time

from tavtest.frames import FrameReader, encode_frame, frame
from tavtest.socket_peer import SOCKET_PATH, open_nonblocking, serve_batch

SIOCOUTQ = termios.TIOCOUTQ


def _queued(sock, request):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]


class Held:
    """One held connection and what the daemon sent on it."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = FrameReader()
        self.closed = False
        self.frames = []


def open_connections(held, count, seconds):
    # As many descriptors as the hard limit allows.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks, refused = open_nonblocking(count, seconds)
    held.extend(Held(s) for s in socks)
    return {"open": len(socks), "refused": refused}


def send(held, data, first=0, count=None):
    chosen = held[first:] if count is None else held[first:first + count]
    sent = 0
    for h in chosen:
        if h.closed:
            continue
        h.sock.setblocking(True)
        h.sock.settimeout(5)
        try:
            h.sock.sendall(data)
            sent += 1
        except OSError:
            h.closed = True
        h.sock.setblocking(False)
    return sent


def unread(held):
    total = 0
    for h in held:
        if not h.closed:
            try:
                total += _queued(h.sock, SIOCOUTQ)
            except OSError:
                pass
    return total


def collect(held):
    frames = []
    for h in held:
        while not h.closed:
            try:
                data = h.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                data = b""
            if not data:
                h.closed = True
                break
            for kind, name, _ in h.reader.feed(data):
                h.frames.append(name if kind == "frame" else "<bad>")
        frames += h.frames
    return {"frames": frames, "closed": sum(1 for h in held if h.closed), "held": len(held)}


def release(held):
    n = len(held)
    for h in held:
        h.sock.close()
    del held[:]
    return {"closed": n}


def fork_exec(held, children, agent, frames):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCKET_PATH)
    parent = os.getpid()
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        # The child: it keeps the connection and this peer's requests and replies.
        os.close(w)
        os.read(r, 1)   # the parent is about to exec
        os.close(r)
        end = time.monotonic() + 10
        while os.readlink("/proc/%d/exe" % parent) != agent:
            if time.monotonic() > end:
                raise OSError("the parent does not run %s" % agent)
            time.sleep(0.01)
        for f in frames:
            s.sendall(binascii.unhexlify(f))
        s.setblocking(False)
        held.append(Held(s))
        children.append(parent)
        return {"parent": parent, "child": os.getpid()}
    # The parent: the process that connected now runs the agent's executable.
    os.close(r)
    os.write(w, b"x")
    os.close(w)
    os.execv(agent, [agent, "-S", "-c", "import time\nwhile True: time.sleep(60)"])
    return None  # not reached


def dns_answer(labels):
    name = b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
    question = name + b"\x00\x01\x00\x01"
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes((10, 9, 8, 7))
    message = b"\x4d\x21\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(message, ("127.0.0.1", 53))
    s.close()
    return {"name": binascii.hexlify(b".".join(labels)).decode()}


def socket_capacity(body_length):
    """How many frames with a body of body_length bytes a local stream socket takes in
    before its writer blocks, each written as the daemon writes a frame (header and body
    in one send: a socket's room is counted in sends as well as bytes)."""
    a, b = socket.socketpair()
    a.setblocking(False)
    n = 0
    try:
        while True:
            a.send(frame(b"x" * body_length))
            n += 1
    except BlockingIOError:
        pass
    finally:
        a.close()
        b.close()
    return n


def stall(held, status, command, answer_length, spare):
    prefill = socket_capacity(answer_length) - spare
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCKET_PATH)
    s.sendall(status)
    s.sendall(command)
    s.sendall(encode_frame("req_info", b"req_devinfo") * prefill)
    held.append(Held(s))
    return {"prefill": prefill}


def churn(count, data):
    failed = 0
    for _ in range(count):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(SOCKET_PATH)
                s.sendall(data)
                # Waits (briefly) until the daemon has taken every byte in.
                end = time.monotonic() + 5
                while _queued(s, SIOCOUTQ) > 0 and time.monotonic() < end:
                    time.sleep(0.0005)
            finally:
                s.close()
        except OSError:
            failed += 1
    return {"done": count - failed, "failed": failed}


def spawn(count, rate, data):
    start = time.monotonic()
    kids = 0
    for i in range(count):
        # Paced: process i starts at i / rate seconds.
        wait = start + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if os.fork() == 0:
            code = 1
            try:
                churn(1, data)
                code = 0
            finally:
                os._exit(code)
        kids += 1
        while kids and os.waitpid(-1, os.WNOHANG)[0] > 0:
            kids -= 1
    while kids:
        os.waitpid(-1, 0)
        kids -= 1
    return {"spawned": count, "seconds": time.monotonic() - start}


def take_pid(pid, uid, seconds):
    for tries in range(1, 200):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        r, w = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(r)
            if os.getpid() != pid:
                os._exit(3)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(SOCKET_PATH)
            h = Held(s)
            s.setblocking(False)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                collect([h])
                time.sleep(0.05)
            os.write(w, "\n".join(h.frames).encode())
            os._exit(0)
        os.close(w)
        out = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            out += chunk
        os.close(r)
        _, status = os.waitpid(child, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3:
            continue
        if status != 0:
            raise OSError("the child with pid %d failed: status %d" % (pid, status))
        return {"child": child, "tries": tries,
                "frames": [n for n in out.decode().split("\n") if n]}
    raise OSError("no child got pid %d" % pid)


def main():
    held = []
    children = []   # processes forked away from that are to be ended with this peer
    unhex = binascii.unhexlify
    ops = {
        "open": lambda r: open_connections(held, r["count"], r.get("seconds", 10)),
        "send": lambda r: {"sent": send(held, unhex(r["data"]), r.get("first", 0),
                                        r.get("count"))},
        "unread": lambda r: {"unread": unread(held)},
        "collect": lambda r: collect(held),
        "release": lambda r: release(held),
        "fork_exec": lambda r: fork_exec(held, children, r["agent"], r["frames"]),
        "dns_answer": lambda r: dns_answer([unhex(label) for label in r["labels"]]),
        "stall": lambda r: stall(held, unhex(r["status"]), unhex(r["command"]),
                                 r["answer_length"], r["spare"]),
        "pid": lambda r: {"pid": os.getpid()},
        "take_pid": lambda r: take_pid(r["pid"], r["uid"], r["seconds"]),
        "churn": lambda r: churn(r["count"], unhex(r["data"])),
        "spawn": lambda r: spawn(r["count"], r["rate"], unhex(r["data"])),
    }
    try:
        return serve_batch(ops)
    finally:
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
