"""A network peer of the capture tests: makes traffic inside one network namespace (the
daemon's, entered with nsenter, or a fresh one made with unshare) and holds what it opened
(tun devices, sockets) until its standard input closes, which ends it.

One JSON request a line on stdin, one JSON reply a line on stdout (socket_peer.serve_batch):

  {"op": "pid"}                                   this process's pid
  {"op": "run", "argv": [...]}                    run a program (ip) in this namespace
  {"op": "sysctl", "path": P, "value": V}         write /proc/sys/P (net.* of this namespace)
  {"op": "tun", "name": N, "link": T}             open tun device N (IFF_TUN|IFF_NO_PI), of
                                                  hardware type T when given (TUNSETLINK,
                                                  before the device is brought up)
  {"op": "inject", "tun": N, "packets": [HEX]}    write raw IP packets into tun device N:
                                                  frames the namespace receives on it
  {"op": "frames", "ifname": I, "frames": [HEX]}  send link-layer frames out of interface I
                                                  through a packet socket
  {"op": "udp_exchange", "family": F, "addr": A, "client": C, "opts": [[L, O, HEX]]}
                                                  a datagram from C to a server on A and
                                                  its answer; opts are the client's socket
                                                  options; [client port, server port]
  {"op": "tcp_connect", "family": F, "addr": A, "client": C, "opts": [...]}
                                                  a connection from C to a listener on A
  {"op": "tcp_listen", "family": F, "addr": A}   a listener kept open; its port
  {"op": "tcp_to", "family": F, "client": C, "dst": [A, P]}
                                                  a connection to a listener elsewhere
  {"op": "udp_to", "family": F, "client": C, "dst": [A, P]}
                                                  one datagram; its source port
  {"op": "flood", "kind": K, "dst": A, "count": N, "uid": U}
                                                  as user U (no groups), N datagrams of
                                                  kind "udp" (one source port, destination
                                                  ports in a row) or "dns" (DNS answers to
                                                  port 53, each for another name), or N
                                                  connection attempts ("tcp", one port
                                                  each); what was sent
  {"op": "udp_bind", "addr": A, "port": P}       a datagram socket bound to A port P
                                                  (no one reads it: no ICMP error answers
                                                  what is sent there)
  {"op": "dns", "addr": A, "name": NAME, "answers": [ADDR], "response": HEX}
                                                  a DNS server on A port 53 (the socket of
                                                  udp_bind, if there is one) answers a
                                                  query for NAME (id 0x4242) with the A
                                                  records, or with the message HEX when
                                                  given; the asker's port
  {"op": "resolve", "name": NAME, "response": HEX}
                                                  glibc's resolver (getent ahosts), in a
                                                  mount namespace of its own whose
                                                  resolv.conf names a server on 127.0.0.1
                                                  that answers every query with the
                                                  message HEX, its id and question the
                                                  query's; the addresses it gave
  {"op": "snmp"}                                  the ICMP counters of /proc/net/snmp(6)

Runs with the host's Python (standard library only), as root; traffic goes only to the
addresses the tests give, all inside namespaces they made.
"""

import binascii
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from tavtest import socket_peer


TUNSETIFF = 0x400454CA
TUNSETLINK = 0x400454CD
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

_held = []      # sockets and descriptors kept until the end
_tuns = {}      # name -> descriptor
_servers = {}   # (address, port) -> a bound datagram socket that nobody reads


def _family(req):
    return socket.AF_INET6 if req.get("family") == 6 else socket.AF_INET


def _socket(req, kind, bind_addr):
    s = socket.socket(_family(req), kind)
    for level, name, value in req.get("opts", []):
        s.setsockopt(level, name, binascii.unhexlify(value))
    s.bind((bind_addr, 0))
    _held.append(s)
    return s


def op_pid(req):
    return {"pid": os.getpid()}


def op_run(req):
    res = subprocess.run(req["argv"], capture_output=True, text=True)
    if res.returncode != 0 and not req.get("may_fail"):
        raise ValueError("%s: %s" % (" ".join(req["argv"]), res.stderr.strip()))
    return {"rc": res.returncode, "stdout": res.stdout, "stderr": res.stderr}


def op_sysctl(req):
    with open("/proc/sys/" + req["path"], "w") as f:
        f.write(str(req["value"]))
    return {}


def op_tun(req):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    _tuns[req["name"]] = fd
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", req["name"].encode(), IFF_TUN | IFF_NO_PI))
    if req.get("link") is not None:
        fcntl.ioctl(fd, TUNSETLINK, req["link"])
    return {}


def op_inject(req):
    fd = _tuns[req["tun"]]
    for p in req["packets"]:
        os.write(fd, binascii.unhexlify(p))
    return {"written": len(req["packets"])}


def op_frames(req):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((req["ifname"], 0))
    for f in req["frames"]:
        s.send(binascii.unhexlify(f))
    s.close()
    return {"sent": len(req["frames"])}


def op_udp_exchange(req):
    server = _socket({"family": req.get("family")}, socket.SOCK_DGRAM, req["addr"])
    client = _socket(req, socket.SOCK_DGRAM, req["client"])
    client.settimeout(5)
    server.settimeout(5)
    client.sendto(b"ping", server.getsockname())
    _, peer = server.recvfrom(100)
    server.sendto(b"pong", peer)
    client.recvfrom(100)
    return {"ports": [client.getsockname()[1], server.getsockname()[1]]}


def op_tcp_connect(req):
    listener = _socket({"family": req.get("family")}, socket.SOCK_STREAM, req["addr"])
    listener.listen(4)
    client = _socket(req, socket.SOCK_STREAM, req["client"])
    client.settimeout(5)
    client.connect(listener.getsockname())
    accepted, _ = listener.accept()
    _held.append(accepted)
    return {"ports": [client.getsockname()[1], listener.getsockname()[1]]}


def op_tcp_listen(req):
    listener = _socket(req, socket.SOCK_STREAM, req["addr"])
    listener.listen(4)
    return {"port": listener.getsockname()[1]}


def op_tcp_to(req):
    client = _socket(req, socket.SOCK_STREAM, req["client"])
    client.settimeout(5)
    client.connect(tuple(req["dst"]))
    return {"port": client.getsockname()[1]}


def op_udp_to(req):
    client = _socket(req, socket.SOCK_DGRAM, req["client"])
    client.sendto(b"hello", tuple(req["dst"]))
    return {"port": client.getsockname()[1]}


def dns_answer(ident, name, addresses):
    """A DNS response (QR set, standard query) for name with one A record an address."""
    question = b"".join(bytes([len(label)]) + label.encode()
                        for label in name.split(".")) + b"\x00\x00\x01\x00\x01"
    records = b"".join(b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" +
                       socket.inet_aton(a) for a in addresses)
    return struct.pack(">HHHHHH", ident, 0x8180, 1, len(addresses), 0, 0) + question + records


def dns_query(ident, name):
    question = b"".join(bytes([len(label)]) + label.encode()
                        for label in name.split(".")) + b"\x00\x00\x01\x00\x01"
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question


def _flood(req):
    """In the child, as the unprivileged user: sends and returns what it sent."""
    kind, dst, n = req["kind"], req["dst"], req["count"]
    if kind == "tcp":
        ports = []
        for i in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind((req.get("client", dst), 0))
            ports.append(s.getsockname()[1])
            try:
                s.connect((dst, req["first_port"] + i))
            except (BlockingIOError, ConnectionRefusedError):
                pass
            s.close()
        return {"ports": ports}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((req.get("client", dst), 0))
    sent = 0
    for i in range(n):
        if kind == "udp":
            data, port = b"x", req["first_port"] + i
        else:
            data = dns_answer(i, "flood-%d.example" % i, ["10.53.%d.%d" % (i // 256, i % 256)])
            port = 53
        try:
            s.sendto(data, (dst, port))
            sent += 1
        except ConnectionRefusedError:
            # The answer of an earlier datagram's ICMP error; this one was not sent.
            pass
    return {"port": s.getsockname()[1], "sent": sent}


def op_flood(req):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(req["uid"])
            os.setuid(req["uid"])
            out = {"ok": True, "uid": os.getuid()}
            out.update(_flood(req))
        except BaseException as err:  # reported to the parent, which raises it
            out = {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    os.waitpid(pid, 0)
    out = json.loads(b"".join(chunks) or b'{"ok": false, "error": "no result"}')
    if not out.pop("ok"):
        raise ValueError("flood: " + out["error"])
    return out


def op_udp_bind(req):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((req["addr"], req["port"]))
    _servers[(req["addr"], req["port"])] = s
    return {}


def op_dns(req):
    server = _servers.get((req["addr"], 53))
    if server is None:
        op_udp_bind({"addr": req["addr"], "port": 53})
        server = _servers[(req["addr"], 53)]
    asker = _socket({}, socket.SOCK_DGRAM, req["addr"])
    server.settimeout(5)
    asker.settimeout(5)
    asker.sendto(dns_query(0x4242, req["name"]), (req["addr"], 53))
    while True:
        data, peer = server.recvfrom(512)
        if peer == asker.getsockname():
            break
    if "response" in req:
        server.sendto(binascii.unhexlify(req["response"]), peer)
    else:
        server.sendto(dns_answer(0x4242, req["name"], req["answers"]), peer)
    asker.recvfrom(512)
    return {"port": asker.getsockname()[1]}


def _answering(query, response):
    """response with the id and the question of query (the same name, of any type)."""
    end = 12
    while end < len(query) and query[end]:
        end += 1 + query[end]
    end += 5
    return query[:2] + response[2:12] + query[12:end] + response[end:]


def op_resolve(req):
    for path in ("/etc/resolv.conf", "/etc/nsswitch.conf"):
        if not os.path.isfile(path):
            return {"skip": "no %s to mount over" % path}
    response = binascii.unhexlify(req["response"])
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    done = threading.Event()

    def serve():
        while True:
            query, peer = server.recvfrom(512)
            if done.is_set():      # the datagram that ends the server
                return
            server.sendto(_answering(query, response), peer)
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        with tempfile.TemporaryDirectory() as d:
            resolv, nsswitch = os.path.join(d, "resolv.conf"), os.path.join(d, "nsswitch.conf")
            with open(resolv, "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
            with open(nsswitch, "w") as f:
                f.write("hosts: dns\n")
            script = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/nsswitch.conf '
                      '&& exec getent ahosts "$3"')
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script, "sh", resolv, nsswitch, req["name"]],
                               capture_output=True, timeout=20)
    finally:
        done.set()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as waker:
            waker.sendto(b"", ("127.0.0.1", 53))
        thread.join(10)
        server.close()
    addresses = {line.split()[0] for line in r.stdout.decode().splitlines() if line.strip()}
    return {"rc": r.returncode, "addresses": sorted(addresses), "stderr": r.stderr.decode()}


def op_snmp(req):
    out = {}
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f.read().splitlines()]
    for names, values in zip(rows[::2], rows[1::2]):
        if names[0] == "Icmp:":
            out.update({"Icmp" + n: int(v) for n, v in zip(names[1:], values[1:])})
    with open("/proc/net/snmp6") as f:
        for line in f.read().splitlines():
            name, value = line.split()[:2]
            if name.startswith("Icmp6"):
                out[name] = int(value)
    return out


OPS = {name[3:]: fn for name, fn in globals().items() if name.startswith("op_")}

if __name__ == "__main__":
    sys.exit(socket_peer.serve_batch(OPS))
