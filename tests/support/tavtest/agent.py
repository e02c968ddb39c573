"""A test security agent for the daemon's local socket: a relay between the socket
connections it opens and the test process (run as `python3 -m tavtest.agent`).

It runs inside the device image with the image's Python interpreter (standard library
only, no site packages) and talks to the test through stdin and stdout, one JSON object per
line. Requests carry a "seq" that the reply repeats:

  {"op": "open", "conn": C}                       connect a new connection named C
  {"op": "send", "conn": C, "name": N, "payload": HEX}   send one framed message
  {"op": "raw", "conn": C, "data": HEX}           write bytes exactly as given
  {"op": "close", "conn": C}                      close connection C
  {"op": "churn", "count": K, "data": HEX, "unread": B}
                                                  open K connections, write data, close
                                                  each; with unread, each stops reading
                                                  (shutdown SHUT_RD) before it writes
  {"op": "traffic"}                               make UDP, ICMP, TCP and DNS traffic on lo;
                                                  the reply comes once the daemon's log
                                                  shows the capture queued all of it
  {"op": "pid"}                                   this process's pid (as the daemon sees it)

Events, without "seq", as they happen:

  {"ev": "frame", "conn": C, "name": N, "payload": HEX}  one well-formed frame received
  {"ev": "badframe", "conn": C, "reason": TEXT, "data": HEX}  bytes that are not a frame
  {"ev": "eof", "conn": C}                        the daemon ended its side of connection C
                                                  (it closed it, or refused the agent: then
                                                  it still reads what C sends, until "close")
"""

import binascii
import glob
import json
import os
import re
import select
import socket
import sys
import time

from tavtest.frames import FrameReader, encode_frame
from tavtest.socket_peer import connect, emit
# The labels of a DNS name that is no text, answered with ODD_DNS_ADDRESS in the traffic:
# bytes that are not UTF-8, a bar like the text's own separator, a backslash and control
# bytes.
ODD_DNS_LABELS = (b"\xff\xfe\xc3", b"a|b", b"c\\d\x01\x7f")
ODD_DNS_ADDRESS = (10, 7, 8, 9)
# The daemon's log directory in the image (its data directory's log/), and how long the
# traffic may take to show up there: an emulated daemon's capture is slow.
LOG_DIR = "/data/tav/log/"
CAPTURE_SECONDS = 60.0


class LogTail:
    """The messages the daemon adds to its day files (and their overflow files) from the
    moment this is made. A file is followed by its inode, so that a day file moved to
    overflow is read on where it was left."""

    LINE = re.compile(r"^\[[^]]*\] (.*)$")

    def __init__(self):
        self.offsets = {}   # inode -> bytes read
        self.messages = []
        for path in self._files():
            try:
                st = os.stat(path)
            except OSError:
                continue
            # The rest of a line being written now is read with no time stamp: not kept.
            self.offsets[st.st_ino] = st.st_size

    @staticmethod
    def _files():
        def age(path):   # oldest first: the earlier overflow, the overflow, the day file
            m = re.match(r"(.*?\.txt)(\.scr(\.1)?)?$", path)
            return (m.group(1), {".scr.1": 0, ".scr": 1}.get(m.group(2), 2))
        return sorted(glob.glob(LOG_DIR + "tav-log-*.txt*"), key=age)

    def read(self):
        """Adds to messages what the daemon wrote since the last call."""
        for path in self._files():
            try:
                with open(path, "rb") as f:
                    st = os.fstat(f.fileno())
                    start = self.offsets.get(st.st_ino, 0)
                    if st.st_size < start:
                        start = 0   # a new file with the inode of a removed one
                    f.seek(start)
                    data = f.read()
            except OSError:
                continue
            whole = data[:data.rfind(b"\n") + 1]   # a line being written is read next time
            self.offsets[st.st_ino] = start + len(whole)
            for line in whole.decode("utf-8", "replace").split("\n"):
                m = self.LINE.match(line)
                if m:
                    self.messages.append(m.group(1))


_capture_log = None   # the daemon's log since this agent first made traffic


def _flow(protocol, ports):
    return r"127\.0\.0\.1\|%d\|127\.0\.0\.1\|%d\|\d+\|%s" % (ports[0], ports[1], protocol)


def _wait_queued(log, start, entries):
    """Waits up to CAPTURE_SECONDS until the daemon's log shows every entry queued:
    entries are (name, pattern of the queued text, kind, same in every call), kind "flow"
    or "text". An entry counts once log.messages[start:] has the line that queued it. One
    that is the same in every call (the ICMP flow, the DNS texts) counts too when it was
    queued earlier and not reported since: the daemon still holds it and does not queue it
    again."""
    deadline = time.monotonic() + CAPTURE_SECONDS
    rx = {}
    for _, text, kind, _ in entries:
        if kind == "flow":
            rx[text] = (re.compile("insert " + text), re.compile("netflow info: netflow:" + text))
        else:
            rx[text] = (re.compile(r"insert custom info to queue: %s, length: \d+\." % text),
                        re.compile("dev_inf - state: " + text))

    def last(pattern, messages):
        return max((i for i, m in enumerate(messages) if pattern.fullmatch(m)), default=-1)

    while True:
        log.read()
        missing = []
        for name, text, kind, same in entries:
            queued, reported = rx[text]
            if any(queued.fullmatch(m) for m in log.messages[start:]):
                continue
            if same and last(queued, log.messages) > last(reported, log.messages):
                continue
            missing.append(name)
        if not missing:
            return
        if time.monotonic() >= deadline:
            raise ValueError("the daemon's log does not show the capture queued %s within "
                             "%g s" % (", ".join(missing), CAPTURE_SECONDS))
        time.sleep(0.05)


def _traffic():
    """A UDP exchange, a UDP datagram to a closed port (answered by ICMP), a TCP connect,
    a DNS query with its answer, and one for a name made of ODD_DNS_LABELS; returns once
    the daemon's log shows that its capture has queued each flow and DNS text, in the order
    made (the capture takes the frames in order)."""
    global _capture_log
    if _capture_log is None:
        _capture_log = LogTail()
    else:
        _capture_log.read()
    start = len(_capture_log.messages)
    lo = "127.0.0.1"
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((lo, 0))
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.bind((lo, 0))
    client.sendto(b"ping", server.getsockname())
    data, peer = server.recvfrom(100)
    server.sendto(b"pong", peer)
    client.recvfrom(100)
    udp = [client.getsockname()[1], server.getsockname()[1]]

    closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    closed.bind((lo, 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.bind((lo, 0))
    prober.connect((lo, closed_port))
    probe = [prober.getsockname()[1], closed_port]
    prober.send(b"anyone?")
    try:
        prober.settimeout(2)
        prober.recv(100)
    except OSError:
        pass  # the ICMP port-unreachable answer shows up as a refused receive

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((lo, 0))
    listener.listen(1)
    conn = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    tcp = [conn.getsockname()[1], listener.getsockname()[1]]

    # A DNS query and its answer: e2e.example has the addresses 10.1.2.3 and 10.4.5.6.
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((lo, 53))
    asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asker.bind((lo, 0))
    question = b"\x03e2e\x07example\x00\x00\x01\x00\x01"
    asker.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + question, (lo, 53))
    _, peer = dns.recvfrom(512)
    answer = b"".join(b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes(a)
                      for a in ((10, 1, 2, 3), (10, 4, 5, 6)))
    dns.sendto(b"\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00" + question + answer, peer)
    asker.recvfrom(512)
    dns_flow = [asker.getsockname()[1], 53]

    odd_asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    odd_asker.bind((lo, 0))
    odd_question = b"".join(bytes([len(label)]) + label for label in ODD_DNS_LABELS) + \
        b"\x00\x00\x01\x00\x01"
    odd_asker.sendto(b"\x56\x78\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + odd_question,
                     (lo, 53))
    _, peer = dns.recvfrom(512)
    odd_answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes(ODD_DNS_ADDRESS)
    dns.sendto(b"\x56\x78\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + odd_question +
               odd_answer, peer)
    odd_asker.recvfrom(512)
    odd_flow = [odd_asker.getsockname()[1], 53]
    for s in (server, client, prober, listener, conn, accepted, dns, asker, odd_asker):
        s.close()
    odd_text = r"dns:.*\|%s" % re.escape(".".join(map(str, ODD_DNS_ADDRESS)))
    _wait_queued(_capture_log, start, [
        ("the UDP flow", _flow("udp", udp), "flow", False),
        ("the flow to a closed port", _flow("udp", probe), "flow", False),
        ("the ICMP flow", _flow("icmp", [0, 0]), "flow", True),
        ("the TCP flow", _flow("tcp", tcp), "flow", False),
        ("the DNS flow", _flow("udp", dns_flow), "flow", False),
        ("the odd name's DNS flow", _flow("udp", odd_flow), "flow", False),
        ("the DNS answer", r"dns:e2e\.example\|10\.1\.2\.3\|10\.4\.5\.6", "text", True),
        ("the odd name's DNS answer", odd_text, "text", True)])
    return {"udp": udp, "probe": probe, "tcp": tcp, "dns": dns_flow, "dns_odd": odd_flow}


def main():
    conns = {}     # name -> socket
    readers = {}   # name -> FrameReader
    ended = []     # sockets whose end of stream came: not read any more
    stdin = sys.stdin.buffer
    pending = b""
    while True:
        ended = [s for s in ended if any(s is c for c in conns.values())]
        fds = [stdin] + [s for s in conns.values() if not any(s is e for e in ended)]
        ready, _, _ = select.select(fds, [], [])
        for r in ready:
            if r is stdin:
                chunk = os.read(stdin.fileno(), 65536)
                if not chunk:
                    return 0
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line.strip():
                        _handle(json.loads(line), conns, readers)
                continue
            name = next((n for n, s in conns.items() if s is r), None)
            if name is None:
                continue  # closed by a request handled in this same round
            try:
                data = r.recv(65536)
            except OSError:
                data = b""
            if not data:
                emit({"ev": "eof", "conn": name})
                ended.append(r)
                continue
            for kind, a, b in readers[name].feed(data):
                if kind == "frame":
                    emit({"ev": "frame", "conn": name, "name": a,
                           "payload": binascii.hexlify(b).decode()})
                else:
                    emit({"ev": "badframe", "conn": name, "reason": a,
                           "data": binascii.hexlify(b).decode()})


def _handle(req, conns, readers):
    op, seq, conn = req.get("op"), req.get("seq"), req.get("conn")
    reply = {"seq": seq, "ok": True}
    try:
        if op == "open":
            conns[conn] = connect()
            readers[conn] = FrameReader()
        elif op == "send":
            conns[conn].sendall(encode_frame(req["name"], binascii.unhexlify(req["payload"])))
        elif op == "raw":
            conns[conn].sendall(binascii.unhexlify(req["data"]))
        elif op == "close":
            # A connection the daemon has closed already was dropped at its end of stream.
            s = conns.pop(conn, None)
            readers.pop(conn, None)
            if s is not None:
                s.close()
        elif op == "churn":
            data = binascii.unhexlify(req.get("data", ""))
            failed = 0
            for _ in range(req["count"]):
                try:
                    s = connect()
                    if req.get("unread"):
                        s.shutdown(socket.SHUT_RD)
                    if data:
                        s.sendall(data)
                    s.close()
                except OSError:
                    failed += 1
            reply["failed"] = failed
        elif op == "traffic":
            reply.update(_traffic())
        elif op == "pid":
            reply["pid"] = os.getpid()
        else:
            raise ValueError("unknown op %r" % op)
    except (OSError, KeyError, ValueError) as err:
        reply = {"seq": seq, "ok": False, "error": "%s: %s" % (type(err).__name__, err)}
    emit(reply)


if __name__ == "__main__":
    sys.exit(main())
