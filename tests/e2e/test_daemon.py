"""tavd in a device image, driven by the independent test agent (tavtest.agent) run in
the image as the configured agent executable.

One daemon serves every test of this module, in the order written: the first "connected"
of a fresh daemon starts the info cycle that the first tests read, and later tests rely on
the link state the earlier ones left (each says so)."""

import os
import random
import re
import shutil
import time

import pytest
import tavimage

from tavtest import daemons, expect, frames, images, jobs, layout, logs, schema
from tavtest.agent import ODD_DNS_LABELS
from tavtest.frames import frame
from tavtest.logs import count, matching, quiet_window, wait_until

VERSION = images.VERSION_PREFIX + images.MANAGED_VERSION
DEVICE = "os:linux,arch:aarch64"
JOB_TIMEOUT = 600  # seconds for one whole job: one step per 200 ms, slower under sanitizers


def now_ms():
    return int(time.time() * 1000)


@pytest.fixture(scope="module")
def daemon(runner):
    d = runner.start(layout.AGENT_PYTHON)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def agent(daemon, make_agent):
    a = make_agent(daemon)
    a.open("main")
    return a


@pytest.fixture(scope="module")
def intruder(daemon, make_agent):
    """A peer whose executable is the same interpreter at another path."""
    a = make_agent(daemon, layout.INTRUDER)
    a.open("x")
    return a


@pytest.fixture(scope="module")
def log(image):
    return image.log


@pytest.fixture(scope="module")
def expected(image, daemon):
    return image.expected(daemon)


def assert_still_served(agent, image):
    """The daemon answers the agent's device-information request."""
    agent.drain("main")
    agent.req_info("main")
    frame = agent.next_frame("main", 15)
    assert frame is not None, "the daemon no longer answers the agent"
    assert frame[0] == "resp_info"
    assert frame[1].decode().endswith(image.install_id())


# ---- connect and the first info cycle ------------------------------------------------------

@pytest.fixture(scope="module")
def first_cycle(agent, log):
    """Traffic on lo before the agent connects (the flows queue up from the daemon's start);
    then "connected" and the info cycle, which has those flows to report."""
    traffic = agent.request("traffic")
    t0 = now_ms()
    mark = log.mark()
    agent.status("main", "connected")
    undecodable = []
    reports = logs.info_cycle(agent, "main", log, mark, 60, flows=True,
                                  undecodable=undecodable)
    return {"reports": reports, "t0": t0, "t1": now_ms(), "traffic": traffic,
            "undecodable": undecodable}


def test_connected_starts_an_info_cycle_with_the_device_information(first_cycle):
    reports = first_cycle["reports"]
    assert reports, "no report after connected"
    for r in reports:
        assert (r["member"], r["domain"], r["code"]) == ("dev_inf", 1, 0)
        assert (r["version"], r["device"]) == (VERSION, DEVICE)
        assert first_cycle["t0"] <= r["time_ms"] <= first_cycle["t1"]
    sys_state = reports[0]["state"]
    m = re.fullmatch(r"sp:([0-9a-f]{16}),up_seconds:(\d+)", sys_state)
    assert m, sys_state
    # The stack address in memory order: a user-space address has two zero top bytes.
    assert m.group(1).endswith("0000"), sys_state
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    assert abs(int(m.group(2)) - uptime) < 30


def test_info_cycle_reports_the_flows_made_on_lo_and_the_dns_answer_in_order(first_cycle):
    lo = "127.0.0.1"
    t = first_cycle["traffic"]
    (us, ud), (ps, pd), (ts, td), (ds, dd) = t["udp"], t["probe"], t["tcp"], t["dns"]
    os_, od = t["dns_odd"]
    want = ["netflow:%s|%d|%s|%d|2|udp" % (lo, us, lo, ud),    # request and answer: one flow
            "netflow:%s|%d|%s|%d|2|udp" % (lo, ps, lo, pd),    # to a closed port,
            "netflow:%s|0|%s|0|2|icmp" % (lo, lo),             # answered by ICMP
            "netflow:%s|%d|%s|%d|2|tcp" % (lo, ts, lo, td),    # the SYN only
            "netflow:%s|%d|%s|%d|2|udp" % (lo, ds, lo, dd),    # DNS query and answer
            "netflow:%s|%d|%s|%d|2|udp" % (lo, os_, lo, od),   # the odd name's query
            "dns:e2e.example|10.1.2.3|10.4.5.6",               # after every flow
            "dns:%s|10.7.8.9" % expect.report_text(b".".join(ODD_DNS_LABELS))]
    states = [r["state"] for r in first_cycle["reports"][1:]]
    assert states == want


def test_dns_name_that_is_no_text_is_escaped_in_dev_inf_state(first_cycle):
    """Every report of the cycle decoded (the runtime checks UTF-8), and the odd name's
    bytes are escaped where the daemon's own separators are not."""
    odd = "dns:\\xff\\xfe\\xc3.a\\x7cb.c\\x5cd\\x01\\x7f|10.7.8.9"
    assert expect.report_text(b".".join(ODD_DNS_LABELS)) == odd[4:-9]
    assert first_cycle["undecodable"] == []
    states = [r["state"] for r in first_cycle["reports"]]
    assert odd in states, states
    assert all(s.isascii() and s.isprintable() for s in states), states


def test_connected_again_starts_no_new_info_cycle(agent, first_cycle):
    agent.status("main", "connected")
    assert agent.quiet("main") == []


# ---- device information --------------------------------------------------------------------

def test_req_info_answers_with_managed_id_and_installation_id(agent, image, first_cycle,
                                                              shared):
    install_id = image.install_id()
    assert re.fullmatch(r"[0-9a-z]{64}", install_id), install_id
    want = "managed_id:%s,installation_id:%s" % (images.MANAGED_ID, install_id)
    for payload in (b"req_devinfo", b"req_devinfo and more"):
        agent.req_info("main", payload)
        frame = agent.next_frame("main", 10)
        assert frame == ("resp_info", want.encode()), payload
    agent.req_info("main", b"req_dev")
    assert agent.quiet("main") == []
    shared["devinfo"] = want


# ---- a second tavd beside the serving one --------------------------------------------------

OTHER_DATA = "/data/other/"
OTHER_CONFIG = "/system/tav/etc/other-data.ini"

SECOND = [
    # (id, arguments, exit status, its line on standard error)
    ("plain", [], 3, "tavd: another tavd serves the data directory /data/tav/ (exit status 3"),
    ("help", ["--help"], 0, None),
    ("version", ["--version"], 0, None),
    # Past the lock of a data directory of its own, the socket is still the first one's.
    ("other-data-directory", ["--config", OTHER_CONFIG], 3,
     "tavd: another process serves the socket /dev/socket/logd_client (exit status 3"),
]


@pytest.mark.parametrize("case", SECOND, ids=[c[0] for c in SECOND])
def test_second_tavd_leaves_the_serving_one_and_its_socket_alone(case, agent, image, daemon,
                                                                 first_cycle):
    name, args, status, said = case
    with open(image.root + OTHER_CONFIG, "w") as f:
        f.write("[system]\nTAV_DATA=%s\nTAV_DEBUG=1\nSAGENT_PATH=%s\n"
                % (OTHER_DATA, layout.AGENT_PYTHON))
    socket = os.stat(daemon.inside(tavimage.SOCKET_PATH))
    try:
        r = daemon.run(daemon.emulator + [daemon.tavd_path] + args, capture_output=True,
                       timeout=120)
    finally:
        os.unlink(image.root + OTHER_CONFIG)
        if os.path.isdir(image.root + OTHER_DATA):
            shutil.rmtree(image.root + OTHER_DATA)
    assert r.returncode == status, r.stderr
    err = r.stderr.decode()
    if said:
        assert err.startswith(said), err
    else:
        assert err == ""
    after = os.stat(daemon.inside(tavimage.SOCKET_PATH))
    assert (after.st_dev, after.st_ino) == (socket.st_dev, socket.st_ino)
    assert_still_served(agent, image)
    assert daemon.running()


# ---- a peer that is not the agent ----------------------------------------------------------

def refusal(intruder):
    return "peer %d is not the security agent: %s" % (intruder.pid, layout.INTRUDER)


def refusals(log, mark, intruder, n):
    """The refusals of the intruder's frames since mark, once n of them are logged (or after
    a bound); the refusal comes from the intruder's connection, whose frames the daemon may
    read after the ones the test waited for."""
    return len(log.wait_for(mark, re.escape(refusal(intruder)), at_least=n))


def test_non_agent_peer_gets_no_device_information(intruder, log, first_cycle):
    mark = log.mark()
    intruder.req_info("x")
    assert intruder.quiet("x") == []
    assert refusals(log, mark, intruder, 1) == 1, log.since(mark)
    assert count(log.since(mark), "reply device info") == 0


def test_non_agent_peer_cannot_bring_the_link_up(agent, intruder, log, first_cycle):
    mark = log.mark()
    agent.status("main", "disconnected")
    assert log.wait_for(mark, re.escape("set client disconnected.")), "the link stayed up"
    mark = log.mark()
    cmd = now_ms()
    intruder.status("x", "connected")
    intruder.command("x", "ats_cmd", cmd)
    assert intruder.quiet("x") == []
    assert agent.quiet("main", 0) == []
    assert refusals(log, mark, intruder, 2) == 2, log.since(mark)
    new = log.since(mark)
    for line in ("client informs connect", "set client connected.",
                 "ats_cmd - time_ms: 0x%x" % cmd):
        assert count(new, line) == 0, line
    # The agent brings the link back; no job of the intruder's is waiting to run.
    agent.status("main", "connected")
    assert agent.quiet("main") == []


def test_non_agent_peer_cannot_start_a_job_while_the_link_is_up(agent, intruder, log,
                                                                 first_cycle):
    mark = log.mark()
    cmd = now_ms()
    intruder.command("x", "mes_cmd", cmd)
    assert agent.quiet("main") == []
    assert refusals(log, mark, intruder, 1) == 1, log.since(mark)
    assert count(log.since(mark), "ats_cmd - time_ms: 0x%x" % cmd) == 0


# ---- bad input -----------------------------------------------------------------------------
# Framing faults come from the intruder's process (any local process can connect); the
# agent then checks that the daemon still answers it. Commands that do not decode come from
# the agent itself, since only its commands reach the decoder.

BAD_FRAMES = [
    # (id, bytes, log line the daemon writes for them, None: no line to check)
    ("uppercase-header", b"00A0xyz", "header is not valid"),
    ("unknown-name", frame(b"hello_world,3,abc\0"),
     r"no valid message found in receive buffer : hello_world.*"),
    ("one-byte-body", frame(b"x"), None),
    ("empty-body", b"0000", None),
    ("length-field-zero", frame(b"client_conn_status,0,\0"),
     "invalid length of message info length"),
    ("length-field-not-hex", frame(b"client_conn_status,zz,connected\0"),
     "invalid length of message info length"),
    ("length-field-too-long", frame(b"client_conn_status,00009,connected\0"),
     "length of message length exceeded, skip this response"),
    ("length-beyond-body", frame(b"client_conn_status,ff,connected\0"), "pending is detected"),
    ("no-separator", frame(b"client_conn_status\0"),
     "the 1st seperator of message is not detected"),
    ("one-separator", frame(b"req_info,req_devinfo\0"),
     "the 2nd seperator of message is not detected"),
    ("name-with-suffix", frame(b"req_infoX,b,req_devinfo\0"), None),
    ("longest-body", frame(b"z" * 0xFFFF),
     r"no valid message found in receive buffer : z{64}\.\.\. \(65535 bytes\)"),
    ("closed-mid-body", b"0100client_conn_status,9,conn", "remote socket disconnected"),
]


@pytest.mark.parametrize("case", BAD_FRAMES, ids=[c[0] for c in BAD_FRAMES])
def test_bad_frames_are_dropped_and_the_agent_is_still_served(case, agent, intruder, image,
                                                              log, daemon, first_cycle):
    name, data, line = case
    mark = log.mark()
    intruder.open(name)
    intruder.raw(name, data)
    intruder.close_conn(name)
    assert_still_served(agent, image)
    assert daemon.running()
    if line:
        assert log.wait_for(mark, line), "no log line %r" % line


def test_half_frames_left_hanging_do_not_hold_up_the_agent(agent, intruder, image, daemon,
                                                           first_cycle):
    intruder.open("half-header")
    intruder.raw("half-header", b"00")
    intruder.open("half-body")
    intruder.raw("half-body", b"0020client_conn")
    assert_still_served(agent, image)
    assert daemon.running()


def test_hundreds_of_connections_opened_and_closed(agent, intruder, image, daemon, log,
                                                   first_cycle):
    assert intruder.request("churn", count=300)["failed"] == 0
    assert intruder.request("churn", count=100, data=b"00".hex())["failed"] == 0
    assert agent.request("churn", count=100)["failed"] == 0
    assert_still_served(agent, image)
    assert daemon.running()
    # Lines per connection are limited (20 a second for each kind, the rest summed up in
    # "suppressed %d similar lines" once the second is over): written or summed up, every
    # disconnect is on record.
    def on_record():
        messages = log.messages()
        written = count(messages, "IPC socket peer disconnected")
        summed = sum(int(m.split()[1])
                     for m in matching(messages, r"suppressed \d+ similar lines.*"))
        return written, written + summed
    wait_until(lambda: on_record()[1] >= 500, 10)
    written, bound = on_record()
    assert written > 0
    assert bound >= 500


def test_connections_beyond_the_cap_close_the_oldest_but_never_the_agent(agent, intruder, image,
                                                                         daemon, log, first_cycle):
    """More idle connections than the daemon's cap (32 by default): the oldest that is not
    the agent's makes way for each new one, and the agent is still served."""
    mark = log.mark()
    names = ["cap-%d" % i for i in range(40)]
    for name in names:
        intruder.open(name)
    assert_still_served(agent, image)
    assert log.wait_for(mark, r"connection limit 32 reached, closing socket \d+")
    for name in names:
        intruder.close_conn(name)
    assert_still_served(agent, image)
    assert daemon.running()


def test_answer_to_a_connection_closed_before_it_is_written_is_dropped(agent, image, daemon,
                                                                       log, first_cycle):
    """The agent asks and closes at once: the daemon's answer meets a closed peer. Each
    connection stops reading before it asks, so the answer fails however soon the daemon
    writes it (a peer that merely closes may still be open when a quick answer comes)."""
    mark = log.mark()
    ask = frames.encode_frame("req_info", b"req_devinfo")
    assert agent.request("churn", count=20, data=ask.hex(), unread=True)["failed"] == 0
    assert_still_served(agent, image)
    assert daemon.running()
    assert log.wait_for(mark, r"error while writing .*"), "no failed answer was logged"


BAD_COMMANDS = [
    # (id, soc_dl payload, the intake's log line)
    ("random-bytes", bytes(random.Random(7).randrange(256) for _ in range(200)),
     r"decode failed: .*"),
    ("truncated", None, r"decode failed: .*"),
    ("header-only", None, "unknown command: 0"),
    ("report-member", None, "unknown command: 4"),
    ("type-one", None, "not support type: 1"),
    ("string-overflow", None, r"decode failed: .*"),
]


def bad_command(pb, name, payload):
    if payload is not None:
        return payload
    m = pb.Message(domain=1, time_ms=now_ms())
    if name == "truncated":
        m.ats_cmd.SetInParent()
        return m.SerializeToString()[:-3]
    if name == "report-member":
        m.dev_inf.state = "sp:0"
    elif name == "type-one":
        m.ats_cmd.type = 1
    elif name == "string-overflow":
        m.dev_inf.state = "s" * 1024
    return m.SerializeToString()


@pytest.mark.parametrize("case", BAD_COMMANDS, ids=[c[0] for c in BAD_COMMANDS])
def test_commands_that_do_not_decode_are_dropped(case, agent, image, log, daemon, pb,
                                                 first_cycle):
    name, payload, line = case
    mark = log.mark()
    agent.send("main", "soc_dl", bad_command(pb, name, payload))
    assert_still_served(agent, image)
    assert log.wait_for(mark, line), "no log line %r" % line
    started = matching(log.since(mark), r"ats_cmd - which_data: .*")
    assert not started, "the command was accepted"


# ---- attest --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def attest_run(agent, first_cycle, log):
    """An attest job, paused by "disconnected" after some items and resumed by
    "connected"."""
    cmd = now_ms()
    agent.drain("main")
    t0 = now_ms()
    job_mark = log.mark()
    agent.command("main", "ats_cmd", cmd)
    before, in_flight, paused, after, pause_log = [], [], None, [], []
    undecodable = []
    while True:
        r = agent.next_report("main", JOB_TIMEOUT, undecodable)
        assert r is not None, "attest job stopped after %d reports" % (len(before) + len(after))
        (after if paused is not None else before).append(r)
        if paused is None and len(before) == 4:
            mark = log.mark()
            agent.status("main", "disconnected")
            assert log.wait_for(mark, re.escape("set client disconnected."), JOB_TIMEOUT), \
                "the disconnect was not taken"
            # A step that had begun may still deliver its report; then nothing may come.
            in_flight = [schema.decode_report(agent.pb, p)
                         for _, p in agent.quiet("main", quiet_window(steps=3))]
            paused = agent.quiet("main")
            pause_log = log.since(mark)
            agent.status("main", "connected")
            before += in_flight
        if r["member"] == "ats_end":
            break
    return {"cmd": cmd, "t0": t0, "t1": now_ms(), "reports": before + after,
            "paused": paused, "pause_log": pause_log, "resumed": after,
            "undecodable": undecodable, "job_log": log.since(job_mark)}


def test_attest_reports_every_item_in_walk_order(attest_run, expected, shared):
    reports = attest_run["reports"]
    items = [(r["path"], r["attribute"], r["sum"]) for r in reports[:-1]]
    want = expected.attest_items()
    for i, (got, exp) in enumerate(zip(items, want)):
        assert got == exp, "item %d" % i
    assert [i[0] for i in items] == [w[0] for w in want]
    for r in reports[:-1]:
        assert (r["member"], r["domain"], r["code"], r["cmd"]) == \
            ("ats_fil", 1, 1, attest_run["cmd"])
        assert attest_run["t0"] <= r["time_ms"] <= attest_run["t1"]
    times = [r["time_ms"] for r in reports]
    assert times == sorted(times)
    shared["attest_items"] = items


def test_attest_logs_one_line_an_item(attest_run):
    """Each item's one line carries its path, digest and attribute; the walk writes none,
    and a report that went out adds no line of its own."""
    sends = [m for m in attest_run["job_log"]
             if m == "on_publish success." or m.startswith("sendSOCMessage")]
    assert sends == []
    for r in attest_run["reports"][:-1]:
        if not r["path"] or not r["path"].startswith("/"):
            continue
        naming = [m for m in attest_run["job_log"] if r["path"] + "," in m]
        assert naming == ["ats_fil - path: %s, sum: %s, attribute: %s" % (
            r["path"], r["sum"], r["attribute"])], naming


def test_file_name_that_is_no_text_is_escaped_in_its_ats_fil(attest_run, image):
    """The whole job decoded (the runtime checks UTF-8) and the odd file's item carries its
    name escaped, its own attribute text and its digest."""
    path = "/system/bin/odd-\\xff\\xfe\\xc3\\x7cmode:0\\x5cx\\x01\\x7f"
    assert expect.report_text(images.ODD_FILE) == path
    assert attest_run["undecodable"] == []
    st = os.stat(os.fsencode(image.root) + images.ODD_FILE)
    want = (path, "mode:%o|size:%d|type:0" % (st.st_mode, st.st_size),
            expect.tavhex(expect.sha1(images.ODD_FILE_CONTENT)))
    items = [(r["path"], r["attribute"], r["sum"]) for r in attest_run["reports"][:-1]]
    assert want in items
    assert all(p.isascii() and p.isprintable() for p, _, _ in items), items


def test_attest_ends_with_the_total_and_the_sum_over_all_items(attest_run, expected, shared):
    end = attest_run["reports"][-1]
    assert (end["member"], end["domain"], end["code"], end["cmd"]) == \
        ("ats_end", 1, 1, attest_run["cmd"])
    assert end["total"] == expected.total() == len(attest_run["reports"]) - 1
    assert end["sum"] == expected.attest_sum()
    shared["attest_end"] = (end["total"], end["sum"])


def test_with_the_default_digests_no_report_carries_a_sha256(attest_run):
    """DIGESTS unset keeps SHA-1 alone: the SHA-256 fields stay out of every report."""
    assert [r["sum256"] for r in attest_run["reports"]] == [""] * len(attest_run["reports"])


def test_disconnected_stops_the_reports_and_connected_resumes_them(attest_run):
    assert attest_run["paused"] == [], "reports arrived while the agent was disconnected"
    assert attest_run["resumed"], "no report after connected"
    assert "client informs disconnect" in attest_run["pause_log"]
    assert "set client disconnected." in attest_run["pause_log"]


# ---- measure -------------------------------------------------------------------------------

def test_measure_reports_sum_and_mac_and_drops_a_second_command(agent, expected, log,
                                                                attest_run, shared):
    cmd = jobs.MEASURE_CMD  # the MAC covers its 8 little-endian bytes
    agent.drain("main")
    mark = log.mark()
    agent.command("main", "mes_cmd", cmd)
    agent.command("main", "ats_cmd", cmd + 1)  # arrives while the measure job is set
    # Answered at once with the job that blocks it; then the job's own reports.
    state = agent.next_report("main", 30)
    assert (state["member"], state["cmd"], state["job"], state["kind"]) == \
        ("job_state", cmd + 1, cmd, 2)
    fil = agent.next_report("main", JOB_TIMEOUT)
    end = agent.next_report("main", 30)
    assert fil is not None and end is not None
    assert (fil["member"], fil["domain"], fil["code"], fil["cmd"]) == ("mes_fil", 1, 2, cmd)
    assert fil["sum"] == expected.digest_sum()
    assert fil["mac"] == expected.measure_mac(cmd)
    assert (fil["sum256"], fil["mac256"]) == ("", "")  # SHA-1 alone by default
    assert (end["member"], end["domain"], end["code"], end["cmd"], end["total"]) == \
        ("mes_end", 1, 2, cmd, 1)
    assert end["time_ms"] == fil["time_ms"]
    assert agent.quiet("main") == [], "the second command was run"
    dropped = "TAV command is in processing, so a incoming command dropped."
    assert log.wait_for(mark, re.escape(dropped)), "no log line %r" % dropped
    assert count(log.since(mark), dropped) == 1
    shared["measure"] = (cmd, fil["sum"], fil["mac"])


# ---- the log -------------------------------------------------------------------------------

def test_log_lines_have_the_time_stamp_and_the_day_file_name(log, first_cycle):
    files = log.files()
    assert files and all(re.search(r"/tav-log-\d{4}-\d\d-\d\d\.txt(\.scr(\.1)?)?$", f)
                         for f in files), files
    for path in files:
        day = re.search(r"tav-log-(\d{4}-\d\d-\d\d)", path).group(1)
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\n")
        assert lines[-1] == ""
        for line in lines[:-1]:
            if line:  # a message that ends in its own line feed leaves an empty line
                m = logs.LINE.match(line)
                assert m, "not a log line: %r" % line
                assert m.group(1) == day, line
    stamp = time.strftime("%Y-%m-%d", time.gmtime())
    assert any(stamp in f for f in files), "no day file for %s (UTC)" % stamp


PROMISED = [
    "g_data_log_dir: /data/tav/log/",
    "g_data_install_id_file: /data/tav/.installation/id",
    r"Get client socket \d+\.",
    r"accept communication socket successfully : \d+",
    "enter onConnectionStatus",
    r"getPathByPid pid: \d+, path: " + re.escape(layout.AGENT_PYTHON),
    "processConnectionStatus",
    "client informs connect",
    "set client connected.",
    "client informs disconnect",
    "set client disconnected.",
    "enter handleCtrlMessage",
    "reply device info",
    "Device Info : managed_id:%s,installation_id:[0-9a-z]{64}" % images.MANAGED_ID,
    "send init control to client",
    "sendCtrlMessage, send tav message result : 0",
    "enter handleSocMessage",
    "enter processSOCMessage",
    "dev_inf - version: " + re.escape(VERSION),
    r"ats_end - total: \d+",
    "mes_end - total: 1",
    "scan protected path: /lib",
    "dir /usr/lib64 is not exist.",
    r"ats_fil - path: /etc/inittab, sum: [0-9a-f]{40}, attribute: mode:100644\|size:\d+\|type:0",
    r"ROM Service - addr: 0x[0-9a-f]+ size: 0x[0-9a-f]+",
    r"ROM Service - addr: 0x[0-9a-f]+  size: 0x[0-9a-f]+",
    "measure file: /etc/inittab.",
    "find new link tcp.",
    r"netflow info: netflow:127\.0\.0\.1\|\d+\|127\.0\.0\.1\|\d+\|2\|udp",
    "service netfilter report finished.",
    # An empty file is an item of no bytes.
    r"ats_fil - path: /system/bin/empty\.conf, sum: da39a3ee6e5b4b0d3266bfef96501890afd80709, "
    r"attribute: mode:100644\|size:0\|type:0",
    "IPC socket peer disconnected",
    r"current client number = \d+",
    "read error from ZEP message socket",
]


@pytest.mark.parametrize("line", PROMISED)
def test_log_holds_the_promised_lines(log, line, attest_run):
    found = matching(log.messages(), line)
    assert found, "no log line %r" % line


EARLY = [
    # Written before the log directory is known: never in the log.
    "I am TAV Linux.",
    "g_tav_home: /system/tav/",
    "tav_ini_path: /system/tav/etc/configure.ini",
    "g_tav_data: /data/tav/",
    "g_data_dot_install_dir: /data/tav/.installation/",
    "g_data_tmp_dir: /data/tav/tmp/",
]


def test_log_leaves_out_the_lines_written_before_the_log_directory_is_known(log, attest_run):
    messages = log.messages()
    for line in EARLY:
        assert line not in messages
    assert messages[0] == "g_data_log_dir: /data/tav/log/"


def test_daemon_ran_throughout_without_sanitizer_reports(daemon, attest_run):
    assert daemon.running()
    assert daemons.output(daemon) == ""
