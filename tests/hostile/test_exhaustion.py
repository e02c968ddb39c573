"""Hostile local peers that try to stall or starve the real daemon in a device image:
idle connections beyond its descriptor limit during an attest job, status words cut short,
bad headers and partial frames from many connections, a mass close of connections, and a
report target that never reads. The attackers run inside the image as an unprivileged uid.
After each attack the real agent is still served promptly, and where it matters an attest
job's end report is the expected one and the daemon's descriptors and memory are back near
their start."""

import os
import resource
import time

import pytest

import tavimage
from tavtest import frames, jobs, layout, logs, procfs, suite
from tavtest.attacks import (CMD, CONNECTED, RSS_SLACK_KIB, check_end, command, first_item,
                             job_timeout, still_served)
from tavtest.daemons import SERVED_WITHIN
from tavtest.logs import matching


# ---- descriptors, connections and the main loop ------------------------------------------

LOW_FD_LIMIT = 256
IDLE_CONNECTIONS = 400   # more than the limit


def test_idle_connections_beyond_the_descriptor_limit_during_an_attest_job(image):
    # No connection cap below the limit: the limit itself is what is reached.
    with image.start(config=["MAX_CONNECTIONS=4096"], fd_limit=LOW_FD_LIMIT) as run:
        run.connect()
        start_fds = run.settled()
        exp = jobs.expected(image.root, run.daemon, image.workspace)
        cmd = CMD + 3
        run.agent.command(run.conn, "ats_cmd", cmd)
        reports = [first_item(run, run.conn, job_timeout(run))]
        peer = run.peer()
        held = peer.request("open", count=IDLE_CONNECTIONS, seconds=3)["open"]
        # Hold them while the job hashes files, then go: the job may rerun, but it must
        # not end with a sum that leaves files out.
        logs.wait_for(lambda: procfs.fd_count(run.pid) >= LOW_FD_LIMIT - 8 or
                     peer.request("collect")["closed"] > 0, 10,
                     "the attack to reach the descriptor limit")
        time.sleep(3 * logs.STEP_SECONDS)   # a few of the job's steps at the limit
        peer.request("release")
        reports += jobs.collect_job(run.agent, run.conn, "ats_cmd", cmd, job_timeout(run))
        suite.figure("idle connections: %d opened against a limit of %d" % (held, LOW_FD_LIMIT))
        check_end(reports, exp, cmd)
        still_served(run, start_fds)


STATUS_CASES = [
    # (id, body from the agent's own connection, link up before, line that must not come)
    ("one-byte-of-co", b"client_conn_status,1,co\0", False, "client informs connect"),
    ("three-bytes-of-connected", b"client_conn_status,3,connected\0", False,
     "client informs connect"),
    ("one-byte-of-disconnected", b"client_conn_status,1,disconnected\0", True,
     "client informs disconnect"),
]


@pytest.mark.parametrize("case", STATUS_CASES, ids=[c[0] for c in STATUS_CASES])
def test_status_word_counts_only_when_it_is_exactly_the_word(case, image):
    _, body, up, line = case
    with image.start() as run:
        if up:
            run.connect()
        mark = image.log.mark()
        run.agent.raw(run.conn, frames.frame(body))
        assert run.served(run.conn, drain=False)   # handled after the status
        new = image.log.since(mark)
        assert "processConnectionStatus" in new
        assert line not in new, "%r was taken for a status word" % body


BAD_HEADER_PEERS = 24   # below the daemon's default connection cap


def answered_fresh(run, attack):
    """Whether a new connection of the agent is served after the attack, with the wait for
    its answer kept as a figure of the run."""
    t = time.monotonic()
    served = run.served(fresh=True)
    suite.figure("%s: the agent's answer after %.1f s" % (attack, time.monotonic() - t))
    return served


def test_bad_headers_from_many_connections_do_not_hold_up_the_agent(image):
    with image.start() as run:
        run.connect()
        start_fds = run.settled()
        peer = run.peer()
        assert peer.request("open", count=BAD_HEADER_PEERS)["open"] == BAD_HEADER_PEERS
        run.settled(want=start_fds + BAD_HEADER_PEERS)
        peer.request("send", data=b"zzzz".hex())
        served = answered_fresh(run, "%d bad headers" % BAD_HEADER_PEERS)
        assert served, "the agent was not served within %g s of %d bad headers" % (
            SERVED_WITHIN, BAD_HEADER_PEERS)
        logs.wait_for(lambda: peer.request("collect")["closed"] == BAD_HEADER_PEERS, 10,
                     "the connections with a bad header to be closed")
        peer.request("release")
        still_served(run, start_fds)


PARTIAL_PEERS = 24


def test_partial_frames_are_closed_and_their_memory_returns(image):
    with image.start() as run:
        run.connect()
        start_fds = run.settled()
        start_rss = procfs.rss_kib(run.pid)
        peer = run.peer()
        assert peer.request("open", count=PARTIAL_PEERS)["open"] == PARTIAL_PEERS
        peer.request("send", data=b"ffffx".hex())
        logs.wait_for(lambda: peer.request("collect")["closed"] == PARTIAL_PEERS, 20,
                     "the daemon to close %d connections that each left a frame "
                     "unfinished" % PARTIAL_PEERS)
        peer.request("release")
        still_served(run, start_fds)
        rss = procfs.rss_kib(run.pid)
        slack = RSS_SLACK_KIB[tavimage.sanitizer(image.root + tavimage.TAVD_PATH)]
        assert rss - start_rss <= slack, "VmRSS %d KiB after the attack, %d KiB before" % (
            rss, start_rss)


MASS_CLOSE = 8000
FD_SPARE = 128   # the daemon's and the attacker's own descriptors besides the connections


def test_mass_close_of_connections_does_not_hold_up_the_agent(image):
    # As many as the hard descriptor limit that the daemon and the attacker inherit from
    # us allows, up to MASS_CLOSE; no connection cap, so that the daemon holds every one
    # of them when they close.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    n = min(MASS_CLOSE, hard - FD_SPARE)
    with image.start(config=["MAX_CONNECTIONS=%d" % (n + FD_SPARE)],
                     fd_limit=n + FD_SPARE) as run:
        run.connect()
        start_fds = run.settled()
        peer = run.peer()
        assert peer.request("open", count=n, seconds=120)["open"] == n
        logs.wait_for(lambda: procfs.fd_count(run.pid) >= start_fds + n, 120,
                     "the daemon to accept %d connections" % n)
        peer.request("release")
        served = answered_fresh(run, "%d connections closed at once" % n)
        assert served, "the agent was not served within %g s of %d connections closing" % (
            SERVED_WITHIN, n)
        still_served(run, start_fds)


# Room left in the stalled target's socket once the answers to its device-information
# requests are in: fewer frames than the info cycle and the attest job send it.
SPARE_FRAMES = 6
# Where a thread of the daemon waits while its socket write is blocked.
SEND_WAITS = {"sock_alloc_send_pskb", "sock_wait_for_wmem", "unix_stream_sendmsg"}


def blocked_in_send(pid):
    """The threads of process pid that wait in a blocked socket write."""
    out = set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                if f.read().strip() in SEND_WAITS:
                    out.add(int(tid))
        except OSError:
            pass
    return out


def test_report_target_that_never_reads_does_not_stall_the_main_loop(image):
    with image.start() as run:
        mark = image.log.mark()
        # The stalled target is the agent: its executable, as root.
        stalled = run.peer(uid=None, exe=layout.BUILTIN_AGENT)
        stalled.request("stall", status=CONNECTED.hex(), command=command(run, CMD + 4).hex(),
                        answer_length=len(frames.encode_body("resp_info", run.devinfo)),
                        spare=SPARE_FRAMES)
        # The agent thread's report blocks; the answers alone must not have filled the
        # socket, or the main thread's own answer would be what blocks.
        logs.wait_for(lambda: blocked_in_send(run.pid) - {run.pid}, job_timeout(run),
                     "a report to the target that does not read to block")
        assert run.pid not in blocked_in_send(run.pid), \
            "the answers to the stalled target filled its socket by themselves"
        t = time.monotonic()
        served = run.served(fresh=True)
        suite.figure("report target not reading: a new connection answered after %.1f s"
                   % (time.monotonic() - t))
        assert served, "a new connection of the agent was not served within %g s while " \
            "a report to a target that does not read was blocked" % SERVED_WITHIN
        # The daemon gives up on the target in the end.
        logs.wait_for(lambda: matching(image.log.since(mark),
                                      r"peer of socket \d+ stopped reading, .*"), 30,
                     "the daemon to give up on the target that does not read")
        assert run.alive()
