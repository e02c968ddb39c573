"""The flows of the device report, made on real interfaces of the daemon's network namespace:
loopback, a veth pair to a namespace of the test's own (frames with 802.1Q and 802.1ad tags,
and a VLAN device where the kernel has them), tun devices of the raw-IP link types into
which raw IPv4 and IPv6 packets are written (extension headers, options, fragments), a link
type the parser does not know, and floods from an unprivileged local sender.

The daemon reports its flows once per period, in the info cycle that the agent's first
"connected" starts (test_daemon.py); each period of this module is one daemon: the traffic
is made before "connected", the cycle read, the daemon stopped, and the tests check what
the cycle reported. Traffic goes only to loopback and to addresses inside namespaces the
test makes (the daemon's and its peer's); what is written into a tun device goes nowhere.
"""

import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

import pytest

import tavimage
from tavtest import daemons, images, layout, logs, relay, suite

HERE = os.path.dirname(os.path.abspath(__file__))
FLOWPEER = os.path.join(HERE, "flowpeer.py")
NOBODY = 65534
CYCLE_TIMEOUT = 180  # seconds for one info cycle of up to 101 reports, also under sanitizers

# Hardware types of the link layer (linux/if_arp.h).
ARPHRD_NONE, ARPHRD_RAWIP, ARPHRD_PPP = 0xFFFE, 519, 512
ARPHRD_TUNNEL, ARPHRD_SIT = 768, 776
ARPHRD_IEEE80211_RADIOTAP = 803      # a link type whose frames the parser does not know

DROPPED = re.compile(r"netflow_dropped:flows=(\d+),dns=(\d+),frames=(\d+),kernel=(\d+)")


# ---- packets -----------------------------------------------------------------------------

SYN, ACK = 0x02, 0x10


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tcp(sport, dport, flags=SYN):
    return struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, 5 << 4, flags, 65535, 0, 0)


def udp(sport, dport, data=b"flow"):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


ICMP_ECHO = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"echo-data-echo-data-"
ICMP6_ECHO = struct.pack("!BBHHH", 128, 0, 0, 1, 1) + b"echo-data-echo-data-"


def ipv4(src, dst, proto, payload, options=b"", offset=0, more=False, ident=0x1919):
    """An IPv4 packet; offset in bytes (a multiple of 8), more: more fragments follow."""
    assert len(options) % 4 == 0 and offset % 8 == 0
    ihl = 5 + len(options) // 4
    frag = (offset // 8) | (0x2000 if more else 0)
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(payload), ident, frag, 64,
                       proto, 0, socket.inet_aton(src), socket.inet_aton(dst)) + options
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


# IPv6 extension headers: (number, body after the next-header byte), padded with PadN.
HOP_BY_HOP, ROUTING, FRAGMENT, DEST_OPTS = 0, 43, 44, 60


def options_header():
    return b"\x00" + b"\x01\x04\x00\x00\x00\x00"   # length 0 (8 bytes), PadN of 4


def routing_header():
    # Type 0, no segment left, one address: 3 units of 8 bytes (length field 2).
    return b"\x02\x00\x00" + b"\0" * 4 + socket.inet_pton(socket.AF_INET6, "fd19::99")


def fragment_header(offset=0, more=False, ident=0x1919):
    return b"\x00" + struct.pack("!HI", offset | (1 if more else 0), ident)


EXT = {HOP_BY_HOP: options_header, DEST_OPTS: options_header, ROUTING: routing_header}


def ipv6(src, dst, proto, payload, chain=()):
    """An IPv6 packet whose extension headers are chain: numbers, or (FRAGMENT, offset,
    more) for a fragment header."""
    headers = []
    for item in chain:
        if isinstance(item, tuple):
            headers.append((FRAGMENT, fragment_header(item[1], item[2])))
        else:
            headers.append((item, EXT[item]()))
    body = b""
    nexts = [h[0] for h in headers[1:]] + [proto]
    for (_, rest), nxt in zip(headers, nexts):
        body += bytes([nxt]) + rest
    first = headers[0][0] if headers else proto
    body += payload
    return struct.pack("!IHBB16s16s", 0x60000000, len(body), first, 64,
                       socket.inet_pton(socket.AF_INET6, src),
                       socket.inet_pton(socket.AF_INET6, dst)) + body


def ether(dst_mac, src_mac, ethertype, payload, tags=()):
    """An Ethernet frame with the VLAN tags (TPID, VLAN id) outermost first."""
    head = bytes.fromhex(dst_mac.replace(":", "")) + bytes.fromhex(src_mac.replace(":", ""))
    for tpid, vid in tags:
        head += struct.pack("!HH", tpid, vid)
    return head + struct.pack("!H", ethertype) + payload


def flow(src, sport, dst, dport, proto):
    return "netflow:%s|%d|%s|%d|2|%s" % (src, sport, dst, dport, proto)


def reverse(text):
    """The flow text of the other direction."""
    src, sport, dst, dport, mark, proto = text[len("netflow:"):].split("|")
    return "netflow:" + "|".join([dst, dport, src, sport, mark, proto])


# ---- the peers: traffic from inside the namespaces ------------------------------------------

class Peer:
    """flowpeer.py in a network namespace: the daemon's (entered with nsenter) or, with
    fresh, one of its own."""

    def __init__(self, daemon, errfile, fresh=False):
        argv = [sys.executable, "-u", FLOWPEER]
        if fresh:
            argv = ["unshare", "--net", "--"] + argv
        else:
            argv = ["nsenter", "--target", str(daemon.pid), "--net", "--"] + argv
        self._err = open(errfile, "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err,
                                     env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                          "PYTHONPATH": relay.HOST_PYTHONPATH,
                                          "PYTHONDONTWRITEBYTECODE": "1"})
        self.pid = self.do("pid")["pid"]

    def do(self, op, **kw):
        kw["op"] = op
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the flow peer ended at %r" % op
        reply = json.loads(line)
        assert reply.pop("ok"), "flow peer: %s failed: %s" % (op, reply.get("error"))
        return reply

    def ip(self, *args, may_fail=False):
        return self.do("run", argv=["ip"] + list(args), may_fail=may_fail)

    def mac(self, ifname):
        return json.loads(self.ip("-j", "link", "show", ifname)["stdout"])[0]["address"]

    def no_ipv6(self, ifname):
        self.do("sysctl", path="net/ipv6/conf/%s/disable_ipv6" % ifname, value=1)

    def close(self):
        tavimage.close_process(self.proc)
        self._err.close()


class Period:
    """What one info cycle reported, and what the traffic made for it."""

    def __init__(self, reports, made, output):
        self.states = [r["state"] for r in reports]
        self.members = [r["member"] for r in reports]
        self.made = made
        self.output = output
        # The NETFILTER turn: everything after the SYS service's report.
        self.turn = self.states[1:]
        self.flows = [s for s in self.turn if s.startswith("netflow:")]
        self.dns = [s for s in self.turn if s.startswith("dns:")]
        self.dropped_texts = [s for s in self.turn if s.startswith("netflow_dropped:")]

    def dropped(self):
        """(flows, dns, frames, kernel) of the turn's omission count; all 0 without one."""
        if not self.dropped_texts:
            return (0, 0, 0, 0)
        m = DROPPED.fullmatch(self.dropped_texts[0])
        assert m, self.dropped_texts[0]
        return tuple(int(g) for g in m.groups())

    def involving(self, *addresses):
        """The reported flows from or to any of the addresses."""
        out = []
        for s in self.flows:
            src, _, dst = s[len("netflow:"):].split("|")[:3]
            if src in addresses or dst in addresses:
                out.append(s)
        return out


@pytest.fixture(scope="module")
def capture_image(request, workspace):
    """An image of this module's own: the floods fill its log with lines (and summaries of
    suppressed lines) that the other modules' log checks must not see. Its daemons' outputs
    and its log are kept beside the session's, named capture-*.txt."""
    directory = os.path.join(workspace, "capture")
    os.makedirs(directory)
    img = images.make_e2e(os.path.join(directory, "image"), suite.option(request.config, "tavd"),
                          suite.option(request.config, "tavctl"), directory)
    yield img
    for path in glob.glob(os.path.join(directory, "*.txt")) + img.log.files():
        name = os.path.basename(path)
        name += "" if name.endswith(".txt") else ".txt"
        shutil.copy(path, os.path.join(workspace, "capture-" + name))


@pytest.fixture(scope="module")
def capture_runner(capture_image):
    r = daemons.Runner(capture_image)
    yield r
    r.stop_all()


@pytest.fixture(scope="module")
def period(capture_runner, capture_image, pb):
    """period(traffic) runs one daemon through one period: traffic(inner, start_peer) makes
    the traffic with inner, a peer in the daemon's namespace (start_peer(fresh=True) gives
    one in a namespace of its own), and returns what it made; then "connected", the info
    cycle, and the daemon is stopped."""
    runner, image = capture_runner, capture_image
    log = image.log

    def run(traffic):
        daemon = runner.start(layout.AGENT_PYTHON)
        errfile = os.path.join(image.workspace, "flowpeer-stderr.txt")
        agent = relay.Agent(daemon, layout.AGENT_PYTHON, pb,
                               os.path.join(image.workspace, "agent-stderr.txt"))
        peers = []

        def start_peer(fresh=False):
            p = Peer(daemon, errfile, fresh)
            peers.append(p)
            return p
        try:
            agent.open("main")
            made = traffic(start_peer(), start_peer)
            mark = log.mark()
            agent.status("main", "connected")
            reports = logs.info_cycle(agent, "main", log, mark, CYCLE_TIMEOUT)
        finally:
            for p in reversed(peers):
                p.close()
            agent.close()
            running = daemon.running()
            daemon.stop()
        assert running, "the daemon ended during the period"
        return Period(reports, made, daemons.output(daemon))
    return run


def shown(p):
    """The period's turn, one state text a line, for a failure's message."""
    return "the NETFILTER turn:\n  " + "\n  ".join(p.turn)


def assert_turn_in_order(p):
    """The turn holds the omission count first (if any), then its flows, then its DNS
    texts, and nothing else."""
    kinds = ["dropped" if s.startswith("netflow_dropped:") else
             "flow" if s.startswith("netflow:") else
             "dns" if s.startswith("dns:") else s for s in p.turn]
    assert kinds == sorted(kinds, key=["dropped", "flow", "dns"].index), shown(p)
    assert len(p.dropped_texts) <= 1, shown(p)
    assert set(p.members) == {"dev_inf"}, p.members


# ---- loopback and Ethernet: lo and a veth pair with VLAN tags --------------------------------

IP_OPTS = (socket.IPPROTO_IP, socket.IP_OPTIONS, b"\x01\x01\x01\x00".hex())   # NOPs, end
RECORD_ROUTE = (socket.IPPROTO_IP, socket.IP_OPTIONS, (b"\x07\x07\x04" + b"\0" * 4 + b"\0").hex())
HOPOPTS = (socket.IPPROTO_IPV6, socket.IPV6_HOPOPTS, (b"\x00" + options_header()).hex())
DSTOPTS = (socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS, (b"\x00" + options_header()).hex())

# A datagram with its answer and a connection on lo: (id, family, server address, client
# address, socket options of the client).
LOOPBACK = [
    ("v4", 4, "127.0.0.1", "127.0.0.1", []),
    ("v6", 6, "::1", "::1", []),
    ("v4-options", 4, "127.0.0.1", "127.0.0.1", [IP_OPTS]),
    ("v4-record-route", 4, "127.0.0.1", "127.0.0.1", [RECORD_ROUTE]),
    ("v6-hop-by-hop", 6, "::1", "::1", [HOPOPTS]),
    ("v6-destination-options", 6, "::1", "::1", [DSTOPTS]),
]

VETH_DAEMON, VETH_PEER = "10.19.20.1", "10.19.20.2"
VLAN_DAEMON, VLAN_PEER = "10.19.21.1", "10.19.21.2"
TPID_Q, TPID_AD = 0x8100, 0x88A8

# Frames with tags sent through a packet socket: (id, sender ("peer": received by the
# daemon's namespace on its veth end, where the kernel moves the outer tag out of the
# frame; "daemon": sent out of that end, tags as written), tags, packet maker, the flow).
TAGGED = [
    ("in-8021q-v4-udp", "peer", [(TPID_Q, 100)],
     lambda: ipv4("10.19.22.2", "10.19.22.1", 17, udp(3001, 4001)),
     flow("10.19.22.2", 3001, "10.19.22.1", 4001, "udp")),
    ("in-8021ad-v4-tcp", "peer", [(TPID_AD, 200)],
     lambda: ipv4("10.19.23.2", "10.19.23.1", 6, tcp(3002, 4002)),
     flow("10.19.23.2", 3002, "10.19.23.1", 4002, "tcp")),
    ("in-qinq-v6-tcp", "peer", [(TPID_AD, 300), (TPID_Q, 30)],
     lambda: ipv6("fd19:24::2", "fd19:24::1", 6, tcp(3003, 4003)),
     flow("fd19:24::2", 3003, "fd19:24::1", 4003, "tcp")),
    ("out-8021q-v6-udp", "daemon", [(TPID_Q, 101)],
     lambda: ipv6("fd19:25::1", "fd19:25::2", 17, udp(3004, 4004)),
     flow("fd19:25::1", 3004, "fd19:25::2", 4004, "udp")),
    ("out-8021ad-v4-udp", "daemon", [(TPID_AD, 201)],
     lambda: ipv4("10.19.26.1", "10.19.26.2", 17, udp(3005, 4005)),
     flow("10.19.26.1", 3005, "10.19.26.2", 4005, "udp")),
    ("out-qinq-v4-tcp", "daemon", [(TPID_AD, 301), (TPID_Q, 31)],
     lambda: ipv4("10.19.27.1", "10.19.27.2", 6, tcp(3006, 4006)),
     flow("10.19.27.1", 3006, "10.19.27.2", 4006, "tcp")),
]


# DNS answers of shapes a resolver reads, sent by a server of the test's on loopback to a
# query of id 0x4242: (name asked, the response, the text it must give).
def dns_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def dns_rr(owner, rtype, rdata):
    return owner + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata


def dns_response(name, answers, authority=()):
    head = struct.pack("!HHHHHH", 0x4242, 0x8180, 1, len(answers), len(authority), 0)
    return head + dns_name(name) + b"\0\x01\0\x01" + b"".join(answers) + b"".join(authority)


QNAME = b"\xc0\x0c"   # a pointer to the question's name
A4 = lambda a: socket.inet_aton(a)
A6 = lambda a: socket.inet_pton(socket.AF_INET6, a)
ODD_DNS = [
    ("plain-owner.example",
     dns_response("plain-owner.example", [dns_rr(dns_name("plain-owner.example"), 1, A4("10.77.0.1"))]),
     "dns:plain-owner.example|10.77.0.1"),
    ("many.example",
     dns_response("many.example", [dns_rr(QNAME, 1, A4("10.77.1.%d" % i)) for i in range(1, 22)]),
     "dns:many.example|" + "|".join("10.77.1.%d" % i for i in range(1, 22))),
    ("authority.example",
     dns_response("authority.example", [dns_rr(QNAME, 1, A4("10.77.2.1"))],
                  [dns_rr(QNAME, 2, QNAME) for _ in range(100)]),
     "dns:authority.example|10.77.2.1"),
    ("evil.example",
     dns_response("evil.example", [dns_rr(dns_name("www.example.org"), 16, b"\x03txt"),
                                   dns_rr(QNAME, 1, A4("10.66.6.6"))]),
     "dns:evil.example|10.66.6.6"),
    ("v6.example",
     dns_response("v6.example", [dns_rr(QNAME, 28, A6("2001:db8::53")),
                                 dns_rr(QNAME, 1, A4("10.77.3.1"))]),
     "dns:v6.example|2001:db8::53|10.77.3.1"),
]


def ethernet_traffic(inner, start_peer):
    made = {"loopback": {}, "tagged": {}, "dns": []}
    for name, family, server, client, opts in LOOPBACK:
        u = inner.do("udp_exchange", family=family, addr=server, client=client, opts=opts)
        t = inner.do("tcp_connect", family=family, addr=server, client=client, opts=opts)
        made["loopback"][name] = {"udp": flow(client, u["ports"][0], server, u["ports"][1], "udp"),
                                  "tcp": flow(client, t["ports"][0], server, t["ports"][1], "tcp")}

    for name, response, text in ODD_DNS:
        port = inner.do("dns", addr="127.0.0.1", name=name, answers=[], response=response.hex())["port"]
        made["dns"].append((flow("127.0.0.1", port, "127.0.0.1", 53, "udp"), text))
    # The same answers to the system's resolver, in a namespace of its own (none of its
    # traffic is the daemon's to see).
    resolver = start_peer(fresh=True)
    resolver.ip("link", "set", "lo", "up")
    made["resolved"] = [resolver.do("resolve", name=name, response=response.hex())
                        for name, response, _ in ODD_DNS]

    # A veth pair to a namespace of the test's own, IPv6 off on both ends (no neighbour
    # discovery or router solicitations to make flows of their own).
    peer = start_peer(fresh=True)
    inner.ip("link", "add", "fv0", "type", "veth", "peer", "name", "fv1", "netns",
             str(peer.pid))
    inner.no_ipv6("fv0")
    peer.no_ipv6("fv1")
    inner.ip("addr", "add", VETH_DAEMON + "/24", "dev", "fv0")
    peer.ip("addr", "add", VETH_PEER + "/24", "dev", "fv1")
    inner.ip("link", "set", "fv0", "up")
    peer.ip("link", "set", "fv1", "up")
    port = peer.do("tcp_listen", family=4, addr=VETH_PEER)["port"]
    c = inner.do("tcp_to", family=4, client=VETH_DAEMON, dst=[VETH_PEER, port])
    made["veth-tcp"] = flow(VETH_DAEMON, c["port"], VETH_PEER, port, "tcp")
    port = inner.do("tcp_listen", family=4, addr=VETH_DAEMON)["port"]
    c = peer.do("tcp_to", family=4, client=VETH_PEER, dst=[VETH_DAEMON, port])
    made["veth-tcp-in"] = flow(VETH_PEER, c["port"], VETH_DAEMON, port, "tcp")
    peer.do("udp_bind", addr=VETH_PEER, port=5001)   # taken: no ICMP error comes back
    u = inner.do("udp_to", family=4, client=VETH_DAEMON, dst=[VETH_PEER, 5001])
    made["veth-udp"] = flow(VETH_DAEMON, u["port"], VETH_PEER, 5001, "udp")

    # An 802.1Q VLAN device on top of each end, where the kernel has them.
    made["vlan-device"] = None
    if inner.ip("link", "add", "link", "fv0", "name", "fv0.100", "type", "vlan", "id", "100",
                may_fail=True)["rc"] == 0:
        peer.ip("link", "add", "link", "fv1", "name", "fv1.100", "type", "vlan", "id", "100")
        inner.no_ipv6("fv0.100")
        peer.no_ipv6("fv1.100")
        inner.ip("addr", "add", VLAN_DAEMON + "/24", "dev", "fv0.100")
        peer.ip("addr", "add", VLAN_PEER + "/24", "dev", "fv1.100")
        inner.ip("link", "set", "fv0.100", "up")
        peer.ip("link", "set", "fv1.100", "up")
        port = peer.do("tcp_listen", family=4, addr=VLAN_PEER)["port"]
        c = inner.do("tcp_to", family=4, client=VLAN_DAEMON, dst=[VLAN_PEER, port])
        peer.do("udp_bind", addr=VLAN_PEER, port=5002)
        u = inner.do("udp_to", family=4, client=VLAN_DAEMON, dst=[VLAN_PEER, 5002])
        made["vlan-device"] = [flow(VLAN_DAEMON, c["port"], VLAN_PEER, port, "tcp"),
                               flow(VLAN_DAEMON, u["port"], VLAN_PEER, 5002, "udp")]

    daemon_mac, peer_mac = inner.mac("fv0"), peer.mac("fv1")
    for name, sender, tags, packet, _ in TAGGED:
        data = packet()
        ethertype = 0x0800 if data[0] >> 4 == 4 else 0x86DD
        if sender == "peer":
            peer.do("frames", ifname="fv1",
                    frames=[ether(daemon_mac, peer_mac, ethertype, data, tags).hex()])
        else:
            inner.do("frames", ifname="fv0",
                     frames=[ether(peer_mac, daemon_mac, ethertype, data, tags).hex()])
    return made


@pytest.fixture(scope="module")
def ethernet(period):
    return period(ethernet_traffic)


@pytest.mark.parametrize("proto", ["udp", "tcp"])
@pytest.mark.parametrize("case", LOOPBACK, ids=[c[0] for c in LOOPBACK])
def test_loopback_flow_is_reported(ethernet, case, proto):
    """The request's direction only: the answer (the SYN-ACK for TCP) is the same flow."""
    want = ethernet.made["loopback"][case[0]][proto]
    assert want in ethernet.flows, shown(ethernet)
    assert reverse(want) not in ethernet.flows, shown(ethernet)


def test_flows_are_reported_oldest_first(ethernet):
    """The loopback flows, made one after the other, come in the order they were made."""
    made = [f for case in ethernet.made["loopback"].values() for f in (case["udp"], case["tcp"])]
    assert [f for f in ethernet.flows if f in made] == made, shown(ethernet)


@pytest.mark.parametrize("name", ["veth-tcp", "veth-tcp-in", "veth-udp"])
def test_veth_flow_is_reported(ethernet, name):
    assert ethernet.made[name] in ethernet.flows, shown(ethernet)


def test_vlan_device_flows_are_reported(ethernet):
    if ethernet.made["vlan-device"] is None:
        pytest.skip("the kernel makes no 802.1Q VLAN devices (no 8021q support); the tagged "
                    "frames of the other cases stand in for them")
    for want in ethernet.made["vlan-device"]:
        assert want in ethernet.flows, shown(ethernet)
    assert len(ethernet.involving(VLAN_DAEMON, VLAN_PEER)) == 2, shown(ethernet)


@pytest.mark.parametrize("case", TAGGED, ids=[c[0] for c in TAGGED])
def test_tagged_frame_is_reported_once(ethernet, case):
    want = case[4]
    src, _, dst = want[len("netflow:"):].split("|")[:3]
    assert ethernet.involving(src, dst) == [want], shown(ethernet)


@pytest.mark.parametrize("case", ODD_DNS, ids=[c[0] for c in ODD_DNS])
def test_dns_answer_is_read_as_a_resolver_reads_it(ethernet, case):
    """Owners compressed or not, any number of records, the authority section stepped
    over, records of other owners not attributed, AAAA beside A."""
    exchange, text = ethernet.made["dns"][ODD_DNS.index(case)]
    assert exchange in ethernet.flows, shown(ethernet)
    assert text in ethernet.dns, shown(ethernet)


@pytest.mark.parametrize("case", ODD_DNS, ids=[c[0] for c in ODD_DNS])
def test_the_system_resolver_takes_the_addresses_the_daemon_reports(ethernet, case):
    """glibc, given the same answer, resolves the name to the addresses of the daemon's
    text: the odd shapes are answers a resolver accepts, read as it reads them."""
    resolved = ethernet.made["resolved"][ODD_DNS.index(case)]
    if "skip" in resolved:
        pytest.skip(resolved["skip"])
    assert resolved["rc"] == 0, resolved["stderr"]
    assert resolved["addresses"] == sorted(case[2].split("|")[1:])


def test_ethernet_period_leaves_nothing_out(ethernet):
    assert_turn_in_order(ethernet)
    assert ethernet.dropped_texts == [], shown(ethernet)
    assert ethernet.output == ""


# ---- raw IP: tun devices, of each raw-IP link type -------------------------------------------

# (id, hardware type set before the device comes up, None: the tun's own ARPHRD_NONE)
LINK_TYPES = [
    ("none", None),
    ("rawip", ARPHRD_RAWIP),
    ("ppp", ARPHRD_PPP),
    ("ipip", ARPHRD_TUNNEL),
    ("sit", ARPHRD_SIT),
]


def link_type_flows(i):
    """The packets written into the tun of LINK_TYPES[i] and their flows."""
    s4, d4 = "10.19.%d.2" % (30 + i), "10.19.%d.1" % (30 + i)
    s6, d6 = "fd19:%d::2" % (30 + i), "fd19:%d::1" % (30 + i)
    packets = [ipv4(s4, d4, 17, udp(1100 + i, 2100 + i)),
               ipv6(s6, d6, 6, tcp(1200 + i, 2200 + i))]
    return packets, {"v4-udp": flow(s4, 1100 + i, d4, 2100 + i, "udp"),
                     "v6-tcp": flow(s6, 1200 + i, d6, 2200 + i, "tcp")}


def fragments4(s, d, proto, payload, cut):
    """payload in two IPv4 fragments, the first of cut bytes."""
    return [ipv4(s, d, proto, payload[:cut], more=True),
            ipv4(s, d, proto, payload[cut:], offset=cut)]


def fragments6(s, d, proto, payload, cut, chain=()):
    return [ipv6(s, d, proto, payload[:cut], list(chain) + [(FRAGMENT, 0, True)]),
            ipv6(s, d, proto, payload[cut:], list(chain) + [(FRAGMENT, cut, False)])]


# Raw packets written into the ARPHRD_NONE tun: (id, IP version, packets(src, dst), the
# flows reported for them (src, dst)); each case has its own addresses, and nothing else
# may be reported for them.
RAW = [
    ("v4-udp", 4, lambda s, d: [ipv4(s, d, 17, udp(1001, 2001))],
     lambda s, d: [flow(s, 1001, d, 2001, "udp")]),
    ("v4-tcp-syn", 4, lambda s, d: [ipv4(s, d, 6, tcp(1002, 2002))],
     lambda s, d: [flow(s, 1002, d, 2002, "tcp")]),
    ("v4-tcp-ack-is-no-flow", 4, lambda s, d: [ipv4(s, d, 6, tcp(1003, 2003, ACK))],
     lambda s, d: []),
    ("v4-tcp-syn-ack-is-no-flow", 4, lambda s, d: [ipv4(s, d, 6, tcp(1004, 2004, SYN | ACK))],
     lambda s, d: []),
    ("v4-40-option-bytes-udp", 4,
     lambda s, d: [ipv4(s, d, 17, udp(1005, 2005), options=b"\x01" * 39 + b"\x00")],
     lambda s, d: [flow(s, 1005, d, 2005, "udp")]),
    ("v4-record-route-tcp-syn", 4,
     lambda s, d: [ipv4(s, d, 6, tcp(1006, 2006), options=b"\x07\x07\x04" + b"\0" * 5)],
     lambda s, d: [flow(s, 1006, d, 2006, "tcp")]),
    # The first fragment holds the ports but not the flags: a TCP flow with its ports.
    ("v4-syn-in-a-tiny-first-fragment", 4, lambda s, d: fragments4(s, d, 6, tcp(1007, 2007), 8),
     lambda s, d: [flow(s, 1007, d, 2007, "tcp")]),
    ("v4-first-fragment-without-ports", 4,
     lambda s, d: [ipv4(s, d, 6, tcp(1008, 2008)[:2], more=True)],
     lambda s, d: [flow(s, 0, d, 0, "tcp")]),
    # Later fragments whose bytes look like a transport header with other ports.
    ("v4-later-udp-fragment-alone-is-no-flow", 4,
     lambda s, d: [ipv4(s, d, 17, udp(1009, 2009) + b"x" * 8, offset=16)], lambda s, d: []),
    ("v4-later-tcp-fragment-alone-is-no-flow", 4,
     lambda s, d: [ipv4(s, d, 6, tcp(1010, 2010), offset=24)], lambda s, d: []),
    ("v4-fragmented-udp-is-one-flow", 4,
     lambda s, d: fragments4(s, d, 17, udp(1011, 2011, b"y" * 8) + udp(7011, 8011), 16),
     lambda s, d: [flow(s, 1011, d, 2011, "udp")]),
    ("v4-fragmented-icmp-is-one-flow", 4, lambda s, d: fragments4(s, d, 1, ICMP_ECHO, 16),
     lambda s, d: [flow(s, 0, d, 0, "icmp")]),
    ("v4-later-gre-fragment-alone", 4, lambda s, d: [ipv4(s, d, 47, b"\0" * 16, offset=64)],
     lambda s, d: [flow(s, 0, d, 0, "gre")]),
    ("v6-udp", 6, lambda s, d: [ipv6(s, d, 17, udp(1021, 2021))],
     lambda s, d: [flow(s, 1021, d, 2021, "udp")]),
    ("v6-hop-by-hop-tcp-syn", 6, lambda s, d: [ipv6(s, d, 6, tcp(1022, 2022), [HOP_BY_HOP])],
     lambda s, d: [flow(s, 1022, d, 2022, "tcp")]),
    ("v6-hop-by-hop-udp", 6, lambda s, d: [ipv6(s, d, 17, udp(1023, 2023), [HOP_BY_HOP])],
     lambda s, d: [flow(s, 1023, d, 2023, "udp")]),
    ("v6-hop-by-hop-tcp-ack-is-no-flow", 6,
     lambda s, d: [ipv6(s, d, 6, tcp(1024, 2024, ACK), [HOP_BY_HOP])], lambda s, d: []),
    ("v6-destination-options-tcp-syn", 6,
     lambda s, d: [ipv6(s, d, 6, tcp(1025, 2025), [DEST_OPTS])],
     lambda s, d: [flow(s, 1025, d, 2025, "tcp")]),
    ("v6-routing-udp", 6, lambda s, d: [ipv6(s, d, 17, udp(1026, 2026), [ROUTING])],
     lambda s, d: [flow(s, 1026, d, 2026, "udp")]),
    ("v6-fragmented-tcp-syn-is-one-flow", 6,
     lambda s, d: fragments6(s, d, 6, tcp(1027, 2027) + tcp(7027, 8027), 24),
     lambda s, d: [flow(s, 1027, d, 2027, "tcp")]),
    ("v6-later-udp-fragment-alone-is-no-flow", 6,
     lambda s, d: [ipv6(s, d, 17, udp(1028, 2028), [(FRAGMENT, 16, False)])],
     lambda s, d: []),
    ("v6-fragmented-icmpv6-is-one-flow", 6, lambda s, d: fragments6(s, d, 58, ICMP6_ECHO, 16),
     lambda s, d: [flow(s, 0, d, 0, "icmpv6")]),
    ("v6-later-icmpv6-fragment-alone", 6,
     lambda s, d: [ipv6(s, d, 58, ICMP6_ECHO[16:], [(FRAGMENT, 16, False)])],
     lambda s, d: [flow(s, 0, d, 0, "icmpv6")]),
    ("v6-every-header-to-udp", 6,
     lambda s, d: [ipv6(s, d, 17, udp(1029, 2029),
                        [HOP_BY_HOP, DEST_OPTS, ROUTING, (FRAGMENT, 0, False), DEST_OPTS])],
     lambda s, d: [flow(s, 1029, d, 2029, "udp")]),
    ("v6-options-and-routing-to-tcp-syn", 6,
     lambda s, d: [ipv6(s, d, 6, tcp(1030, 2030), [HOP_BY_HOP, ROUTING, DEST_OPTS])],
     lambda s, d: [flow(s, 1030, d, 2030, "tcp")]),
]


def raw_addresses(i, version):
    if version == 4:
        return "10.19.40.%d" % (i + 1), "10.19.41.%d" % (i + 1)
    return "fd19:40::%x" % (i + 1), "fd19:41::%x" % (i + 1)


UNKNOWN_LINK = ("10.19.50.2", "10.19.50.1")
UNKNOWN_FRAMES = 3
TUN_OUT_LOCAL, TUN_OUT_PEER = "10.19.60.1", "10.19.60.2"


def tun_up(inner, name, link=None):
    inner.do("tun", name=name, link=link)
    inner.no_ipv6(name)
    inner.ip("link", "set", name, "up")


# A datagram behind 4 KiB of IPv6 extension headers (2,048 bytes of hop-by-hop and 2,048 of
# destination options): the capture's buffer cuts it before its ports, so it is counted.
CUT = ("fd19:51::2", "fd19:51::1")


def cut_packet():
    s, d = CUT
    # 2,048 bytes each: the two header bytes, then PadN options (at most 257 bytes each).
    pads = b"".join(bytes([1, n]) + b"\0" * n for n in [255] * 7 + [245])
    options = lambda nxt: bytes([nxt, 255]) + pads
    body = options(DEST_OPTS) + options(17) + udp(1400, 2400)
    return struct.pack("!IHBB16s16s", 0x60000000, len(body), HOP_BY_HOP, 64,
                       socket.inet_pton(socket.AF_INET6, s), socket.inet_pton(socket.AF_INET6, d)) + body


def rawip_traffic(inner, start_peer):
    made = {"links": {}, "raw": {}}
    for i, (name, link) in enumerate(LINK_TYPES):
        tun = "ft%d" % i
        tun_up(inner, tun, link)
        packets, flows = link_type_flows(i)
        inner.do("inject", tun=tun, packets=[p.hex() for p in packets])
        made["links"][name] = flows
    for i, (name, version, packets, flows) in enumerate(RAW):
        s, d = raw_addresses(i, version)
        inner.do("inject", tun="ft0", packets=[p.hex() for p in packets(s, d)])
        made["raw"][name] = ((s, d), flows(s, d))

    inner.do("inject", tun="ft0", packets=[cut_packet().hex()])

    # A link type the parser does not know: IPv4 packets in frames of a radiotap device.
    tun_up(inner, "ftx", ARPHRD_IEEE80211_RADIOTAP)
    s, d = UNKNOWN_LINK
    inner.do("inject", tun="ftx",
             packets=[ipv4(s, d, 17, udp(1300 + i, 2300)).hex() for i in range(UNKNOWN_FRAMES)])

    # A datagram the stack sends out of a tun device (its frames go to the descriptor).
    inner.do("tun", name="fto")
    inner.no_ipv6("fto")
    inner.ip("addr", "add", TUN_OUT_LOCAL, "peer", TUN_OUT_PEER, "dev", "fto")
    inner.ip("link", "set", "fto", "up")
    u = inner.do("udp_to", family=4, client=TUN_OUT_LOCAL, dst=[TUN_OUT_PEER, 6001])
    made["out"] = flow(TUN_OUT_LOCAL, u["port"], TUN_OUT_PEER, 6001, "udp")
    return made


@pytest.fixture(scope="module")
def rawip(period):
    if not os.path.exists("/dev/net/tun"):
        pytest.skip("no /dev/net/tun: this kernel makes no tun devices")
    return period(rawip_traffic)


@pytest.mark.parametrize("packet", ["v4-udp", "v6-tcp"])
@pytest.mark.parametrize("case", LINK_TYPES, ids=[c[0] for c in LINK_TYPES])
def test_raw_ip_link_type_flow_is_reported(rawip, case, packet):
    want = rawip.made["links"][case[0]][packet]
    assert want in rawip.flows, shown(rawip)


@pytest.mark.parametrize("case", RAW, ids=[c[0] for c in RAW])
def test_raw_packet_flows(rawip, case):
    (s, d), want = rawip.made["raw"][case[0]]
    assert sorted(rawip.involving(s, d)) == sorted(want), shown(rawip)


def test_flow_sent_out_of_a_tun_device_is_reported(rawip):
    assert rawip.made["out"] in rawip.flows, shown(rawip)


def test_frames_of_an_unknown_link_type_are_counted_not_parsed(rawip):
    """And the frame cut before its ports."""
    assert rawip.involving(*UNKNOWN_LINK) == [], shown(rawip)
    assert rawip.involving(*CUT) == [], shown(rawip)
    assert rawip.turn[:1] == ["netflow_dropped:flows=0,dns=0,frames=%d,kernel=0"
                              % (UNKNOWN_FRAMES + 1)], shown(rawip)


def test_raw_ip_period_in_order_and_clean(rawip):
    assert_turn_in_order(rawip)
    assert rawip.output == ""


# ---- floods from an unprivileged local sender -------------------------------------------------

LO = "127.0.0.1"
NEW_HOST = "127.0.0.2"       # the later outbound connection goes to a host not seen before
ICMP_LO = flow(LO, 0, LO, 0, "icmp")
REAL_DNS = ("real.example", ["10.1.2.3"])


def flood(inner, kind, count, **kw):
    out = inner.do("flood", kind=kind, dst=LO, client=LO, count=count, uid=NOBODY, **kw)
    assert out["uid"] == NOBODY
    return out


def icmp_errors(inner):
    c = inner.do("snmp")
    return c["IcmpOutMsgs"] + c["Icmp6OutMsgs"]


def flood_traffic(udp_count=0, dns_count=0, tcp_count=0):
    """The flood, then (after a pause, so that a ring the flood filled has room again) the
    outbound connection to a new host and, with a DNS flood, a real DNS answer."""
    def traffic(inner, start_peer):
        flows, texts = set(), set()
        icmp_before = icmp_errors(inner)
        if dns_count:
            inner.do("udp_bind", addr=LO, port=53)   # the flood's answers are taken in
        if udp_count:
            out = flood(inner, "udp", udp_count, first_port=20000)
            assert out["sent"] == udp_count
            flows |= {flow(LO, out["port"], LO, 20000 + i, "udp") for i in range(udp_count)}
        if dns_count:
            out = flood(inner, "dns", dns_count)
            assert out["sent"] == dns_count
            flows.add(flow(LO, out["port"], LO, 53, "udp"))
            texts |= {"dns:flood-%d.example|10.53.%d.%d" % (i, i // 256, i % 256)
                      for i in range(dns_count)}
        if tcp_count:
            out = flood(inner, "tcp", tcp_count, first_port=21000)
            flows |= {flow(LO, port, LO, 21000 + i, "tcp")
                      for i, port in enumerate(out["ports"])}
        time.sleep(0.5)
        t = inner.do("tcp_connect", family=4, addr=NEW_HOST, client=LO)
        connect = flow(LO, t["ports"][0], NEW_HOST, t["ports"][1], "tcp")
        flows.add(connect)
        answer = None
        if dns_count:
            name, addresses = REAL_DNS
            port = inner.do("dns", addr=LO, name=name, answers=addresses)["port"]
            flows.add(flow(LO, port, LO, 53, "udp"))
            answer = "dns:" + "|".join([name] + addresses)
            texts.add(answer)
        if icmp_errors(inner) > icmp_before:
            flows.add(ICMP_LO)   # port unreachable, loopback to loopback: one flow
        return {"flows": flows, "texts": texts, "connect": connect, "answer": answer}
    return traffic


@pytest.fixture(scope="module")
def flood60(period):
    """60 datagrams to distinct ports, 60 DNS-looking answers to port 53, then the new
    connection and a real answer from port 53: one period."""
    return period(flood_traffic(udp_count=60, dns_count=60))


@pytest.fixture(scope="module")
def flood10k(period):
    return period(flood_traffic(udp_count=10000))


@pytest.fixture(scope="module")
def synflood(period):
    return period(flood_traffic(tcp_count=60))


# A flood from outside: datagrams from one remote host, received on a tun device, then
# one from another remote host, and one the device sends (out of another tun device).
FLOOD_HOST, OTHER_HOST, LOCAL_IN = "10.19.70.2", "10.19.71.2", "10.19.70.1"
SENT_LOCAL, SENT_PEER = "10.19.72.1", "10.19.72.2"


def inbound_flood_traffic(inner, start_peer):
    tun_up(inner, "ftin")
    flood = [ipv4(FLOOD_HOST, LOCAL_IN, 17, udp(5353, 20000 + i)) for i in range(60)]
    inner.do("inject", tun="ftin", packets=[p.hex() for p in flood])
    flows = {flow(FLOOD_HOST, 5353, LOCAL_IN, 20000 + i, "udp") for i in range(60)}
    inner.do("inject", tun="ftin", packets=[ipv4(OTHER_HOST, LOCAL_IN, 17, udp(5353, 20000)).hex()])
    other = flow(OTHER_HOST, 5353, LOCAL_IN, 20000, "udp")
    inner.do("tun", name="ftsent")
    inner.no_ipv6("ftsent")
    inner.ip("addr", "add", SENT_LOCAL, "peer", SENT_PEER, "dev", "ftsent")
    inner.ip("link", "set", "ftsent", "up")
    u = inner.do("udp_to", family=4, client=SENT_LOCAL, dst=[SENT_PEER, 6002])
    sent = flow(SENT_LOCAL, u["port"], SENT_PEER, 6002, "udp")
    return {"flows": flows | {other, sent}, "other": other, "sent": sent}


@pytest.fixture(scope="module")
def inbound(period):
    if not os.path.exists("/dev/net/tun"):
        pytest.skip("no /dev/net/tun: this kernel makes no tun devices")
    return period(inbound_flood_traffic)


def test_inbound_flood_does_not_hide_a_flow_the_device_sends(inbound):
    assert inbound.made["sent"] in inbound.flows, shown(inbound)


def test_inbound_flood_does_not_hide_another_remote_host(inbound):
    assert inbound.made["other"] in inbound.flows, shown(inbound)


CONNECT_FLOODS = ["flood60", "flood10k", "synflood"]
FLOODS = CONNECT_FLOODS + ["inbound"]


@pytest.mark.parametrize("name", CONNECT_FLOODS)
def test_flood_does_not_hide_a_later_connection_to_a_new_host(request, name):
    p = request.getfixturevalue(name)
    assert p.made["connect"] in p.flows, shown(p)


@pytest.mark.parametrize("name", FLOODS)
def test_flood_report_counts_the_flows_left_out(request, name):
    """Every reported flow is one the traffic made, the report is full, and the count is
    what was made and not reported; only frames the kernel dropped may make it smaller."""
    p = request.getfixturevalue(name)
    assert_turn_in_order(p)
    assert p.dropped_texts, shown(p)
    assert p.turn[0] == p.dropped_texts[0], shown(p)
    flows, _, frames, kernel = p.dropped()
    reported = set(p.flows)
    assert len(reported) == len(p.flows), "a flow reported twice: %r" % p.turn
    assert reported <= p.made["flows"], sorted(reported - p.made["flows"])
    made = len(p.made["flows"])
    assert len(reported) == 50, shown(p)
    assert made - 50 - kernel <= flows <= made - 50, (p.dropped_texts, made)
    assert frames == 0, p.dropped_texts


def test_dns_flood_does_not_hide_a_real_answer_and_is_counted(flood60):
    p = flood60
    assert p.made["answer"] in p.dns, shown(p)
    _, dns, _, kernel = p.dropped()
    texts = set(p.dns)
    assert len(texts) == len(p.dns) == 50, shown(p)
    assert texts <= p.made["texts"], sorted(texts - p.made["texts"])
    made = len(p.made["texts"])
    assert made - 50 - kernel <= dns <= made - 50, (p.dropped_texts, made)


@pytest.mark.parametrize("name", FLOODS)
def test_daemon_ran_the_flood_without_sanitizer_reports(request, name):
    assert request.getfixturevalue(name).output == ""
