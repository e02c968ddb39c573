"""The daemon under sustained load in a device image: link cycles, a flood of malformed
frames during an attest job, hundreds of connections at once, jobs back to back and a
connection dropped in the middle of a job, with its descriptor count and resident memory
read from /proc throughout. The tests run in the order written against one daemon; each
leaves the link up on the agent's current connection."""

import time

from tavtest import daemons, frames, images, jobs, layout, logs, procfs, relay, schema
from tavtest.logs import count, matching
from tavtest.suite import figure


def on_record(messages, pattern):
    """Lines of a kind written, and an upper bound of those written and held back: lines
    peers cause are limited (20 a second for each kind and uid, and in total), the rest
    summed up in "suppressed %d similar lines" lines, counted here whatever kind they name."""
    written = len(matching(messages, pattern))
    summed = sum(int(m.split()[1]) for m in matching(messages, r"suppressed \d+ similar lines.*"))
    return written, written + summed

CMD_BASE = 0x50A4_0000_0000
# Warm-up before the memory baseline: a little of every phase, the burst at full width.
WARM_UP = {"cycles": 20, "flood": 300}
# Frames with an invalid header in the flood, each on a connection of its own, which the
# daemon closes at once.
BAD_HEADERS = 2
# Each connection costs the daemon a socket and a handle on the peer's process. The soak's
# daemon runs with a connection cap above every count opened here (conftest.py), so the
# bursts reach the daemon itself; the cap is tested on its own in the unit and e2e tests.
FDS_PER_CONNECTION = 2
# Growth of resident memory allowed between the baseline and the end, for what an
# allocator keeps after warm-up; a sanitizer build has larger caches and shadow memory of
# its own. The 1,024 connection records of the hostile phase, the largest number held at
# once, stay in ASan's quarantine (limited to 16 MiB) and its size-class caches after they
# are freed (about 6 MiB seen); the release build's allowance is the tight one.
RSS_SLACK_KIB = {None: 512, "address": 8192, "thread": 4096}
INFO_PERIOD_S = 590  # a little less than the daemon's 10 minutes between info cycles

# Log lines of hook calls: while the link is down none of them may appear.
HOOK_ACTIVITY = r"ats_fil - path: .*|publish_file_path is null\.|measure file: .*|" \
                r"ROM Service.*|scan protected path: .*|scan sub dir: .*|dir .* is not exist\."


def link_cycles(soak, n):
    """n link cycles of a peer running the agent's program. Each takes the agent's session
    over, so the daemon ends the session of the soak's own connection (one session at a
    time): the agent goes on over a new connection."""
    peer = soak.peer()
    try:
        out = peer.request("cycles", count=n, devinfo=soak.devinfo)
    finally:
        peer.close()
    soak.reconnect()
    return out


def flood(soak, n):
    """n malformed frames from a peer that is not the agent; the counts sent by kind."""
    peer = soak.peer(layout.INTRUDER)
    try:
        return peer.request("flood", count=n, bad_headers=BAD_HEADERS)["sent"]
    finally:
        peer.close()


def burst(soak, n, during=None):
    """n connections opened at once, held while during() runs, then closed."""
    peer = soak.peer()
    try:
        assert peer.request("burst", count=n)["open"] == n
        held = procfs.settled_fd_count(soak.pid)
        result = during() if during else None
        assert peer.request("release")["closed"] == n
    finally:
        peer.close()
    return held, result


def attest(soak, cmd):
    return jobs.run_job(soak.agent, soak.conn, "ats_cmd", cmd)


def measure(soak, cmd):
    return jobs.run_job(soak.agent, soak.conn, "mes_cmd", cmd)


# ---- warm-up -----------------------------------------------------------------------------

def test_warm_up_and_first_attest(soak, sizes):
    """Connect (info cycle), then a little of every phase and the first job of the series;
    the memory baseline is read after it."""
    info = soak.first_connect()
    assert info and all(r["member"] == "dev_inf" for r in info)
    assert info[0]["version"] == images.VERSION_PREFIX + images.SMALL_MANAGED_VERSION
    soak.start_fds = soak.sampler.sample("start", settle=True)[1]

    assert link_cycles(soak, WARM_UP["cycles"])["wrong"] == 0
    flood(soak, WARM_UP["flood"])
    burst(soak, sizes["burst"])
    t = time.monotonic()
    reports = attest(soak, CMD_BASE)
    figure("one attest job: %.1f s, %d items" % (time.monotonic() - t, len(reports) - 1))
    jobs.check_attest(reports, soak.expected, CMD_BASE)
    soak.reference = reports
    soak.baseline_rss = soak.sampler.sample("after warm-up (baseline)", settle=True,
                                            want_fds=soak.start_fds)[2]


# ---- link cycles -------------------------------------------------------------------------

def test_link_cycles_on_new_connections(soak, sizes):
    n = sizes["cycles"]
    mark = soak.log.mark()
    out = link_cycles(soak, n)
    soak.sampler.sample("after %d link cycles" % n, settle=True)
    assert (out["done"], out["wrong"]) == (n, 0), out
    # No job ran and, within 10 minutes of the first "connected", no info cycle was due:
    # the link carried only the answers.
    if time.monotonic() - soak.t0 < INFO_PERIOD_S:
        assert out["reports"] == 0
    # The agent's own reconnect came on its connection after the peer's cycles on theirs,
    # and the daemon may read the last of either after the answer the test had: wait for
    # every line to be on record before counting them.
    wanted = [("client informs connect", n + 1), ("client informs disconnect", n),
              ("reply device info", n)]
    logs.wait_for(lambda: all(count(soak.log.since(mark), line) >= k for line, k in wanted),
                 30, "the link cycles to be on record")
    new = soak.log.since(mark)
    for line, k in wanted:
        assert count(new, line) == k, line
    # A burst's summary is written once its second is over.
    logs.wait_for(lambda: on_record(soak.log.since(mark), "IPC socket peer disconnected")[1] >= n,
                 10, "the disconnects to be on record")
    written, bound = on_record(soak.log.since(mark), "IPC socket peer disconnected")
    assert 0 < written <= n <= bound
    assert soak.served()
    figure("%d link cycles: %.1f s" % (n, out["seconds"]))


# ---- malformed frames during an attest job -----------------------------------------------

# The body length that each kind's frames announce, as the daemon logs it when the body
# is in: "read : %d bytes of payload".
BODY_LENGTHS = {"unknown-name": 18, "no-separator": 19, "one-separator": 21,
                "length-field-zero": 22, "length-field-not-hex": 32,
                "length-beyond-body": 32, "length-field-too-long": 35, "one-byte-body": 1,
                "empty-body": 0, "binary-body": 256, "longest-body": 65535}
# The line each kind's frames leave, where it is the kind's own.
KIND_LINES = {"unknown-name": "no valid message found in receive buffer : hello_world,3,abc",
              "no-separator": "the 1st seperator of message is not detected",
              "one-separator": "the 2nd seperator of message is not detected",
              "length-field-too-long": "length of message length exceeded, skip this response",
              "length-beyond-body": "pending is detected",
              "bad-header": "header is not valid"}


def test_malformed_frames_from_a_second_peer_during_an_attest_job(soak, sizes):
    n = sizes["flood"]
    cmd = CMD_BASE + 1
    mark = soak.log.mark()
    soak.agent.command(soak.conn, "ats_cmd", cmd)
    t = time.monotonic()
    sent = flood(soak, n)
    flood_seconds = time.monotonic() - t
    soak.sampler.sample("after %d malformed frames" % n)
    reports = jobs.collect_job(soak.agent, soak.conn, "ats_cmd", cmd)
    job_seconds = time.monotonic() - t
    jobs.check_attest(reports, soak.expected, cmd)
    assert jobs.attest_summary(reports) == jobs.attest_summary(soak.reference)
    assert sum(v for k, v in sent.items() if k in BODY_LENGTHS) == n

    # Every frame was read whole and in step: one "read" line per frame and body length
    # (the agent's command included).
    lengths = {len(frames.encode_body("soc_dl", schema.command_bytes(soak.pb, "ats_cmd",
                                                                         cmd))): 1}
    for kind, length in BODY_LENGTHS.items():
        lengths[length] = lengths.get(length, 0) + sent.get(kind, 0)

    def taken_in():
        # Every connection of the flood is closed once the daemon is back at its start's
        # descriptors: the flood's own is read to its end first. (A closed connection's
        # held-back lines are summed up before its socket is closed.)
        return procfs.fd_count(soak.pid) == soak.start_fds
    logs.wait_for(taken_in, 120, "the daemon to take in the flood")
    new = soak.log.since(mark)
    # The lines of one connection are limited per kind: no frame was read twice, and what
    # was not written was summed up.
    for length, k in lengths.items():
        assert count(new, "read : %d bytes of payload" % length) <= k, length
    for kind, line in KIND_LINES.items():
        assert count(new, line) <= sent[kind], kind
    assert on_record(new, "no valid message found in receive buffer : hello_world,3,abc")[1] >= \
        sent["unknown-name"]
    # Each bad header is its connection's first error, so its line is always written.
    assert count(new, "read error from ZEP message socket") == BAD_HEADERS
    assert count(new, "invalid length of message info length") <= \
        sent["length-field-zero"] + sent["length-field-not-hex"]
    assert soak.served()
    figure("%d malformed frames: sent in %.1f s, attest job around them %.1f s"
           % (n, flood_seconds, job_seconds))


# ---- connections at once -----------------------------------------------------------------

def test_connections_opened_at_once_and_closed(soak, sizes):
    n = sizes["burst"]
    mark = soak.log.mark()
    held, answered = burst(soak, n, during=soak.served)
    soak.sampler.points.append(("%d connections open" % n, held, procfs.rss_kib(soak.pid)))
    figure("%d connections at once: daemon descriptors %d (start %d)"
           % (n, held, soak.start_fds))
    assert held == soak.start_fds + FDS_PER_CONNECTION * n
    assert answered, "the agent was not served while the connections were open"
    after = procfs.settled_fd_count(soak.pid, want=soak.start_fds)
    soak.sampler.sample("after %d connections closed" % n)
    assert after == soak.start_fds
    new = soak.log.since(mark)
    accept = r"accept communication socket successfully : \d+"
    logs.wait_for(lambda: on_record(soak.log.since(mark), accept)[1] >= n, 10,
                 "the accepts to be on record")
    new = soak.log.since(mark)
    accepted, bound = on_record(new, accept)
    assert 0 < accepted <= n <= bound


# ---- jobs back to back -------------------------------------------------------------------

def test_jobs_back_to_back_give_identical_results(soak, sizes):
    """The series began with the warm-up's attest job; the rest follow here, alternately
    measure and attest, each sent as soon as the previous one ended."""
    runs = {"ats_cmd": 1, "mes_cmd": 0}   # the warm-up's attest job began the series
    t = time.monotonic()
    for i in range(1, sizes["jobs"]):
        cmd = CMD_BASE + 0x100 + i
        if i % 2:
            reports = measure(soak, cmd)
            jobs.check_measure(reports, soak.expected, cmd)
            soak.measures.append((cmd, reports[0]["sum"]))
            runs["mes_cmd"] += 1
        else:
            reports = attest(soak, cmd)
            assert jobs.attest_summary(reports) == jobs.attest_summary(soak.reference)
            runs["ats_cmd"] += 1
    soak.sampler.sample("after %d jobs" % sizes["jobs"])
    assert len({s for _, s in soak.measures}) == 1
    figure("jobs back to back: %d (%d attest, the warm-up's first among them, %d measure); "
           "the %d after the warm-up took %.0f s"
           % (sizes["jobs"], runs["ats_cmd"], runs["mes_cmd"], sizes["jobs"] - 1,
              time.monotonic() - t))


# ---- the agent's connection dropped in the middle of a job -------------------------------

def test_dropped_connection_pauses_the_job_and_a_new_connection_resumes_it(soak):
    cmd = CMD_BASE + 2
    old, new_conn = soak.conn, soak.conn + "-2"
    want = soak.expected.attest_items()
    # Drop after the ROM item and two files, so that files are still to come.
    drop_after = 3
    before = []
    soak.agent.command(old, "ats_cmd", cmd)
    while len(before) < drop_after:
        r = soak.agent.next_report(old, jobs.JOB_TIMEOUT)
        assert r is not None
        if r["member"] != "dev_inf":
            before.append(r)
    mark = soak.log.mark()
    soak.agent.close_conn(old)
    # The agent's connection gone without "disconnected", the link is down at once.
    logs.wait_for(lambda: "set client disconnected." in soak.log.since(mark), 60,
                 "the link to go down")
    assert matching(soak.log.since(mark), r"the security agent's connection \(socket \d+, "
                                          r"pid \d+\) closed")

    # Stepping pauses: no hook runs while the link is down (a step under way when the
    # connection went may still end, its report lost).
    soak.agent.open(new_conn)
    soak.conn = new_conn
    assert soak.served(), "the agent was not served while the link was down"
    pause_mark = soak.log.mark()
    time.sleep(logs.quiet_window())
    paused = soak.log.since(pause_mark)
    assert matching(paused, HOOK_ACTIVITY) == [], "the job stepped while the link was down"
    down = soak.log.since(mark)
    # Reports that reached the old connection before it closed still count as received.
    before += [r for r in (schema.decode_report(soak.pb, p) for _, p in soak.agent.quiet(old, 0))
               if r["member"] != "dev_inf"]
    lost = len(matching(down, r"ats_fil - path: .*")) - (len(before) - drop_after)
    # Every report whose send failed is among the lost ones.
    assert lost >= down.count("on_publish report error")

    soak.connect()
    after = jobs.collect_job(soak.agent, new_conn, "ats_cmd", cmd)
    got = [(r["path"], r["attribute"], r["sum"]) for r in before + after[:-1]]
    # Exactly the items published while the connection was gone are missing, at the drop;
    # nothing was repeated, and the end report covers every item.
    assert got == want[:len(before)] + want[len(before) + lost:]
    end = after[-1]
    assert (end["member"], end["cmd"]) == ("ats_end", cmd)
    assert (end["total"], end["sum"]) == (soak.expected.total(), soak.expected.attest_sum())
    soak.sampler.sample("after the dropped connection")
    figure("dropped connection: %d report(s) lost at the drop, job resumed and ended"
           % lost)


# ---- hostile connections beyond the descriptor limit during an attest job ----------------

HOSTILE = {"connections": 2000, "fd_limit": 1024}


def test_hostile_connections_beyond_the_descriptor_limit_during_an_attest_job(soak):
    """An unprivileged peer opens more connections than the daemon has descriptors while
    an attest job hashes files: the job may rerun, but it ends with the right sum, and the
    daemon serves the agent and holds its start descriptors afterwards."""
    n, limit = HOSTILE["connections"], HOSTILE["fd_limit"]
    cmd = CMD_BASE + 3
    saved = procfs.fd_limit(soak.pid)
    soak.agent.command(soak.conn, "ats_cmd", cmd)
    reports = []
    while not reports:
        r = soak.agent.next_report(soak.conn, jobs.JOB_TIMEOUT)
        assert r is not None, "the job did not start"
        if r["member"] != "dev_inf":
            reports.append(r)
    procfs.set_fd_limit(soak.pid, limit)
    try:
        peer = relay.Peer(soak.daemon, layout.peer_script("soakpeer.py"), layout.INTRUDER,
                          soak.workspace + "/peer-stderr.txt", uid=layout.UNPRIVILEGED_UID)
        try:
            opened = peer.request("hostile", count=n, seconds=10)["open"]
            held = procfs.fd_count(soak.pid)
            assert peer.request("release")["closed"] == opened
        finally:
            peer.close()
        reports += jobs.collect_job(soak.agent, soak.conn, "ats_cmd", cmd)
    finally:
        procfs.set_fd_limit(soak.pid, *saved)
    soak.sampler.sample("after %d hostile connections" % n)
    figure("%d hostile connections against a limit of %d descriptors: %d opened, daemon "
           "descriptors %d while they were open" % (n, limit, opened, held))
    end = reports[-1]
    assert (end["member"], end["cmd"]) == ("ats_end", cmd)
    assert (end["total"], end["sum"]) == (soak.expected.total(), soak.expected.attest_sum())
    assert soak.served()
    assert procfs.settled_fd_count(soak.pid, want=soak.start_fds) == soak.start_fds


# ---- the whole run -----------------------------------------------------------------------

def test_daemon_serves_and_its_descriptors_and_memory_return(soak):
    assert soak.daemon.running()
    assert soak.served()
    assert daemons.output(soak.daemon) == ""
    assert soak.start_fds is not None and soak.baseline_rss is not None, \
        "the warm-up did not complete"
    _, end_fds, end_rss = soak.sampler.sample("end", settle=True, want_fds=soak.start_fds)
    slack = RSS_SLACK_KIB[soak.sanitizer]
    growth = end_rss - soak.baseline_rss
    figure("descriptors: start %d, peak %d, end %d"
           % (soak.start_fds, soak.peak_fds, end_fds))
    figure("VmRSS: start %d KiB, baseline after warm-up %d KiB, peak %d KiB, end %d KiB; "
           "growth %+d KiB (allowed %d KiB)"
           % (soak.sampler.points[0][2], soak.baseline_rss, soak.peak_rss, end_rss, growth,
              slack))
    assert end_fds == soak.start_fds
    assert growth <= slack
