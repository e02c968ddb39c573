"""Hostile local peers and hostile input against the real daemon in a device image: peers
that pose as the security agent (a forked child, another uid, a process that takes the dead
agent's pid, an impostor in a user namespace), files and DNS answers whose names break a
report, a file swapped for a link while a job lists it, log floods (one connection, a
churn of short connections, a decoy beside an impostor, a burst of connections, new
processes of one uid beside impostors and a remote sender), and a reader of the data
directory. The attackers run inside the image as an unprivileged uid
unless a case needs otherwise. After each attack the real agent is still served, and none
of the impostors is."""

import hashlib
import os
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

import tavimage
from tavtest import expect, frames, jobs, layout, logs, relay, schema, suite
from tavtest.attacks import (CMD, CONNECTED, DISCONNECTED, REQ_INFO, check_end, command,
                             job_timeout, still_served, taken_in)
from tavtest.logs import matching


# ---- posing as the security agent --------------------------------------------------------

def impostor_frames(run):
    return [REQ_INFO, CONNECTED, command(run, CMD + 1)]


def check_not_served(run, peer, mark):
    """The attacker's frames were read, and none of them was served."""
    taken_in(peer)
    assert run.served()     # handled after the attacker's frames
    got = peer.request("collect")
    new = run.image.log.since(mark)
    assert got["frames"] == [], "the impostor was answered: %s" % got["frames"]
    assert "client informs connect" not in new, "the impostor brought the link up"
    assert "client informs disconnect" not in new, "the impostor took the link down"
    assert "enter processSOCMessage" not in new, "the impostor's command was taken"


def test_forked_child_of_a_process_that_then_runs_the_agent_is_not_served(image):
    with image.start() as run:
        mark = image.log.mark()
        peer = run.peer()
        peer.request("fork_exec", agent=layout.BUILTIN_AGENT,
                     frames=[f.hex() for f in impostor_frames(run)])
        check_not_served(run, peer, mark)
        still_served(run)


# The agent's uid as configured, and the built-in default (root) with nothing configured.
AGENT_UID_CONFIGS = [("configured", ["SAGENT_UID=0"]), ("default", [])]


@pytest.mark.parametrize("config", [c[1] for c in AGENT_UID_CONFIGS],
                         ids=[c[0] for c in AGENT_UID_CONFIGS])
def test_agent_executable_run_by_another_uid_is_not_served(config, image):
    # The agent runs as root; the attacker runs the very same executable as nobody.
    with image.start(config=config) as run:
        run.connect()
        mark = image.log.mark()
        peer = run.peer(exe=layout.BUILTIN_AGENT)
        assert peer.request("open", count=1)["open"] == 1
        peer.request("send", data=b"".join([REQ_INFO, DISCONNECTED,
                                            command(run, CMD + 2)]).hex())
        check_not_served(run, peer, mark)
        assert "set client disconnected." not in image.log.since(mark)
        still_served(run)


# How long a process that took the dead agent's pid listens for reports.
THEFT_WINDOW_SECONDS = 5


def test_process_that_takes_the_dead_agents_pid_gets_no_report(image):
    with image.start() as run:
        # The agent (its executable, as root) starts a job and dies in it without a word.
        agent = run.peer(uid=None, exe=layout.BUILTIN_AGENT)
        assert agent.request("open", count=1)["open"] == 1
        cmd = CMD + 7
        agent.request("send", data=(CONNECTED + command(run, cmd)).hex())
        logs.wait_for(lambda: "soc_ul" in agent.request("collect")["frames"],
                     job_timeout(run), "the agent's first report")
        pid = agent.request("pid")["pid"]
        mark = image.log.mark()
        agent.close()
        run.peers.remove(agent)
        image.log.wait_for(mark, r"IPC socket peer disconnected")
        # Another user's process gets the dead agent's pid and the socket number its
        # connection had, and only listens.
        thief = run.peer(uid=None)
        got = thief.request("take_pid", pid=pid, uid=layout.UNPRIVILEGED_UID,
                            seconds=THEFT_WINDOW_SECONDS)
        assert got["child"] == pid
        assert got["frames"] == [], "the process with the dead agent's pid was sent %s" % \
            got["frames"]
        new = image.log.since(mark)
        assert "set client disconnected." in new, "the link stayed up after the agent died"
        # The job waits for the agent and goes on when it says "connected" again.
        run.agent.status(run.conn, "connected")
        reports = jobs.collect_job(run.agent, run.conn, "ats_cmd", cmd, job_timeout(run))
        assert reports[-1]["member"] == "ats_end"
        still_served(run)


USERNS_ATTACK = r'''
set -e
img=$1
# A tree of our own in a tmpfs: the image's libraries, interpreter and socket directory
# bound in, and at the agent's path a copy of another interpreter.
mount -n -t tmpfs -o mode=0755 tmpfs "$img/tmp"
new=$img/tmp
for d in lib lib64 usr opt dev; do
  if [ -d "$img/$d" ]; then mkdir -p "$new/$d"; mount -n --rbind "$img/$d" "$new/$d"; fi
done
mkdir -p "$new/system/bin"
cp "$img/opt/python/bin/intruder" "$new/system/bin/sagent"
cd "$new"
# Moved onto /, the tree is the root of this mount namespace: the copy's path, as any
# process reads it from /proc, is the agent's.
mount -n --move . /
exec chroot . /system/bin/sagent -S -B -u "$2"
'''


def userns_allowed(uid):
    res = subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups",
                          "unshare", "-Urm", "true"], capture_output=True, text=True)
    return res.returncode == 0, res.stderr.strip()


class UsernsPeer(relay.Peer):
    """The hostile peer started by USERNS_ATTACK in a user and mount namespace of its own."""

    def __init__(self, run, uid):
        self._err = open(os.path.join(run.image.workspace, "peer-stderr.txt"), "ab")
        argv = ["nsenter", "--target", str(run.pid), "--mount", "--net", "--pid",
                "--setuid", str(uid), "--setgid", str(uid), "--",
                "unshare", "-Urm", "sh", "-c", USERNS_ATTACK, "attack", run.image.root,
                layout.peer_script("hostilepeer.py")]
        self.proc = subprocess.Popen(argv, env={"PYTHONHOME": layout.PYTHON_HOME,
                                                "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err)


def test_impostor_at_the_agents_path_in_a_user_namespace_is_not_served(image):
    ok, why = userns_allowed(layout.UNPRIVILEGED_UID)
    if not ok:
        pytest.skip("this kernel does not let an unprivileged user make a user "
                    "namespace: %s" % why)
    agent_exe = image.path(layout.BUILTIN_AGENT)
    os.chmod(agent_exe, 0o700)   # the real agent binary is not even readable to others
    try:
        with image.start() as run:
            mark = image.log.mark()
            peer = UsernsPeer(run, layout.UNPRIVILEGED_UID)
            run.peers.append(peer)
            assert peer.request("open", count=1)["open"] == 1
            peer.request("send", data=b"".join(impostor_frames(run)).hex())
            check_not_served(run, peer, mark)
            still_served(run)
    finally:
        os.chmod(agent_exe, 0o755)


# ---- outside text in reports -------------------------------------------------------------

# Name labels with bytes that are not UTF-8, a '|' and control bytes, and how they read once
# escaped.
ODD_LABELS = [b"ev\xff\xfe\xc3il", b"a|b\x01c\x7f", b"example"]
ODD_NAME_ESCAPED = r"ev\xff\xfe\xc3il.a\x7cb\x01c\x7f.example"
ODD_FILE = b"odd\xff\xfe\xc3|\x01\\name.txt"
ODD_FILE_ESCAPED = r"odd\xff\xfe\xc3\x7c\x01\x5cname.txt"


def same_escapes(text):
    """text with the hex digits of every \\xNN escape in lower case."""
    return re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: "\\x" + m.group(1).lower(), text)


def decoded_reports(run, conn, pb, until, timeout):
    """Every report on conn decoded with the protobuf runtime (which checks that string
    fields are UTF-8) until until(report) holds, or until nothing comes for timeout s."""
    out = []
    while True:
        f = run.agent.next_frame(conn, timeout)
        if f is None:
            return out
        name, payload = f
        assert name == "soc_ul"
        try:
            r = schema.decode_report(pb, payload)
        except Exception as err:  # the runtime's DecodeError
            raise AssertionError("report %d does not decode: %s: %s" % (
                len(out) + 1, type(err).__name__, err))
        out.append(r)
        if until(r):
            return out


def test_dns_answer_with_odd_bytes_in_its_name_is_reported_escaped(image):
    with image.start() as run:
        peer = run.peer()
        peer.request("dns_answer", labels=[l.hex() for l in ODD_LABELS])
        run.agent.status(run.conn, "connected")
        reports = decoded_reports(run, run.conn, image.pb, lambda r: False, 3)
        assert reports and all(r["member"] == "dev_inf" for r in reports)
        states = [same_escapes(r["state"]) for r in reports]
        want = "dns:" + ODD_NAME_ESCAPED + "|10.9.8.7"
        assert want in states, states
        still_served(run)


def test_file_name_with_odd_bytes_is_reported_escaped(image):
    d = image.path("/system/bin/odd")
    os.makedirs(d, exist_ok=True)
    path = os.path.join(os.fsencode(d), ODD_FILE)
    with open(path, "wb") as f:
        f.write(b"a file with an odd name\n")
    try:
        with image.start() as run:
            run.connect()
            exp = jobs.expected(image.root, run.daemon, image.workspace)
            cmd = CMD + 5
            run.agent.command(run.conn, "ats_cmd", cmd)
            reports = decoded_reports(run, run.conn, image.pb,
                                      lambda r: r["member"] == "ats_end", job_timeout(run))
            reports = [r for r in reports if r["member"] != "dev_inf"]
            paths = [same_escapes(r["path"]) for r in reports if r["member"] == "ats_fil"]
            assert "/system/bin/odd/" + ODD_FILE_ESCAPED in paths, paths
            check_end(reports, exp, cmd)
            still_served(run)
    finally:
        os.unlink(path)
        os.rmdir(d)


# ---- a listed file swapped for a link ----------------------------------------------------

SWAPPED = 24
SECRET = b"bytes that only root may read\n"


def test_file_swapped_for_a_link_is_never_reported_with_the_links_target(image):
    d = image.path("/system/bin/swap")
    os.makedirs(d, exist_ok=True)
    secret = image.path("/data/secret.bin")
    with open(secret, "wb") as f:
        f.write(SECRET)
    os.chmod(secret, 0o600)
    names = ["f%02d" % i for i in range(SWAPPED)]
    for n in names:
        with open(os.path.join(d, n), "wb") as f:
            f.write(b"listed file %s\n" % n.encode())
    stop = threading.Event()

    def swap():
        # Every listed file becomes a link to the secret and then a file again, about
        # half of the time each, every change one rename; at any moment one half of
        # them are links, so that a listing always finds files.
        paths = [os.path.join(d, n) for n in names]
        halves = (paths[0::2], paths[1::2])

        def to_link(p):
            os.symlink("/data/secret.bin", p + ".l")
            os.rename(p + ".l", p)

        def to_file(p):
            with open(p + ".f", "wb") as f:
                f.write(b"listed file %s\n" % os.path.basename(p).encode())
            os.rename(p + ".f", p)
        while not stop.is_set():
            for links, files in (halves, halves[::-1]):
                for p in links:
                    to_link(p)
                for p in files:
                    to_file(p)
                time.sleep(0.001)
    swapper = threading.Thread(target=swap, daemon=True)
    secret_sum = expect.tavhex(hashlib.sha1(SECRET).digest())
    try:
        with image.start() as run:
            run.connect()
            cmd = CMD + 6
            swapper.start()
            try:
                reports = jobs.run_job(run.agent, run.conn, "ats_cmd", cmd,
                                      job_timeout(run))
            finally:
                stop.set()
                swapper.join()
            leaked = [r["path"] for r in reports if r["member"] == "ats_fil" and
                      r["path"].startswith("/system/bin/swap/") and r["sum"] == secret_sum]
            assert leaked == [], "the link target's digest was reported under %s" % leaked
            still_served(run)
    finally:
        stop.set()
        for n in os.listdir(d):
            os.unlink(os.path.join(d, n))
        os.rmdir(d)
        os.unlink(secret)


# ---- the log keeps its evidence ----------------------------------------------------------

SMALL_LOG_KIB = 16
CALIBRATION_FRAMES = 10     # fewer refusals than a burst that is cut
# Log written by the flood, in log files (when no line of it were left out): with the lines
# before it, enough to move the day file twice, but not three times.
FLOOD_LOG_FILES = 2.0


def log_bytes(image):
    return sum(os.path.getsize(f) for f in image.log.files())


def settled_log_bytes(image):
    last, same = -1, 0
    end = time.monotonic() + 10
    while same < 4 and time.monotonic() < end:
        n = log_bytes(image)
        same = same + 1 if n == last else 0
        last = n
        time.sleep(0.05)
    return last


def test_log_flood_keeps_the_earlier_refusals_and_counts_what_it_suppressed(image):
    with image.start(config=["LOG_FILE_SIZE=%d" % SMALL_LOG_KIB]) as run:
        # One refusal first, from a process of its own, and then the flood from another.
        first = run.peer()
        assert first.request("open", count=1)["open"] == 1
        first.request("send", data=REQ_INFO.hex())
        taken_in(first)
        refusal = "peer %d is not the security agent: %s" % (first.request("pid")["pid"],
                                                              layout.INTRUDER)
        first.close()
        assert run.served()
        # The daemon may have read the request and not yet handled it when the agent is
        # answered on its own connection: the refusal may come after that answer.
        logs.wait_for(lambda: refusal in image.log.messages(), 10, "the first refusal")
        assert refusal in image.log.messages()
        peer = run.peer()
        assert peer.request("open", count=1)["open"] == 1
        # What one refused request logs, then as many as fill the log files planned.
        before = settled_log_bytes(image)
        peer.request("send", data=(REQ_INFO * CALIBRATION_FRAMES).hex())
        taken_in(peer)
        per_frame = (settled_log_bytes(image) - before) / CALIBRATION_FRAMES
        assert per_frame > 0
        flood = int(FLOOD_LOG_FILES * SMALL_LOG_KIB * 1024 / per_frame)
        peer.request("send", data=(REQ_INFO * flood).hex())
        taken_in(peer, timeout=60)
        peer.request("release")
        assert run.served()
        files = [os.path.basename(f) for f in image.log.files()]
        assert refusal in image.log.messages(), "the refusal logged before a flood of " \
            "%d refused requests is gone (log files now: %s)" % (flood, files)
        logs.wait_for(lambda: matching(image.log.messages(), r"suppressed \d+ similar lines.*"),
                     10, "a line that counts the suppressed ones")
        assert run.alive()


def refusal_of(peer):
    return "peer %d is not the security agent: %s" % (peer.request("pid")["pid"], layout.INTRUDER)


def refused_once(run, image):
    """A refusal logged by a process of its own, which has gone: the evidence a flood
    must not erase. Its line."""
    first = run.peer()
    assert first.request("open", count=1)["open"] == 1
    first.request("send", data=REQ_INFO.hex())
    taken_in(first)
    refusal = refusal_of(first)
    first.close()
    run.peers.remove(first)
    logs.wait_for(lambda: refusal in image.log.messages(), 10, "the first refusal")
    return refusal


def impostor(run):
    """An impostor that has sent one request for the device id, and its refusal line."""
    p = run.peer()
    assert p.request("open", count=1)["open"] == 1
    p.request("send", data=REQ_INFO.hex())
    return p, refusal_of(p)


# The churn: short connections, each with a refused request and junk frames of the
# longest body a line could quote, at the default size of a log file.
CHURN_CONNECTIONS = 16000
CHURN_JUNK_FRAMES = 19
JUNK_FRAME = frames.frame(b"j" * 1023)
CHURN_IMPOSTORS = 3


def test_connection_churn_keeps_the_first_refusal_and_every_impostor(image):
    with image.start(config=["LOG_FILE_SIZE=0"]) as run:
        refusal = refused_once(run, image)
        churner = run.peer()
        t = time.monotonic()
        churner.send("churn", count=CHURN_CONNECTIONS,
                     data=(REQ_INFO + JUNK_FRAME * CHURN_JUNK_FRAMES).hex())
        # Impostors, each a process of its own, while the churn goes on.
        refusals = []
        for _ in range(CHURN_IMPOSTORS):
            p, line = impostor(run)
            taken_in(p)
            refusals.append(line)
        churned = churner.reply()
        suite.figure("connection churn: %d connections of %d junk frames in %.1f s, %d KiB "
                   "of log" % (churned["done"], CHURN_JUNK_FRAMES + 1, time.monotonic() - t,
                               log_bytes(image) // 1024))
        assert churned["failed"] == 0
        assert run.served()
        messages = image.log.messages()
        files = [os.path.basename(f) for f in image.log.files()]
        assert refusal in messages, "the refusal logged before %d connections of junk is " \
            "gone (log files now: %s)" % (CHURN_CONNECTIONS, files)
        missing = [line for line in refusals if line not in messages]
        assert missing == [], "refusals of impostors during the churn are not in the log: %s" \
            % missing
        assert matching(messages, r'suppressed \d+ similar lines of "no valid message .*" '
                                  r'from pid %d uid %d' % (churner.request("pid")["pid"],
                                                           layout.UNPRIVILEGED_UID))
        assert run.alive()


DECOY_ROUNDS = 3
DECOY_BURST = 60   # refused requests at once, more than a limiter's lines a second


def test_decoys_refusals_do_not_hide_another_impostors(image):
    with image.start() as run:
        mark = image.log.mark()
        decoy = run.peer()
        assert decoy.request("open", count=1)["open"] == 1
        decoy_pid = decoy.request("pid")["pid"]
        lines = []
        for _ in range(DECOY_ROUNDS):
            decoy.request("send", data=(REQ_INFO * DECOY_BURST).hex())
            taken_in(decoy)
            p, line = impostor(run)
            taken_in(p)
            lines.append(line)
        assert run.served()
        logs.wait_for(lambda: all(line in image.log.messages() for line in lines), 10,
                     "the refusal of every impostor beside the decoy")
        # The decoy's refusals beyond the limit are summed up under its own name.
        assert image.log.wait_for(mark, r'suppressed \d+ similar lines of '
                           r'"peer %%d is not the security agent: %%s" from pid %d uid %d'
                           % (decoy_pid, layout.UNPRIVILEGED_UID))
        assert run.alive()


# The flood of a day, shortened: a small LOG_FILE_SIZE makes each source's daily allowance
# small (a sixteenth of the file for one uid, a quarter for all peers, an eighth for all
# remote senders), so the allowances are spent within the first seconds and the log's
# growth after them shows in a few more. New processes of one uid, each with a refused
# request and junk frames, beside impostors (the agent's executable run by the same uid),
# and odd frames of a remote sender on the daemon's loopback. The long run, by hand:
# TAV_FLOOD_SECONDS=100 TAV_FLOOD_LOG_KIB=256.
FLOOD_SECONDS = float(os.environ.get("TAV_FLOOD_SECONDS", "5"))
FLOOD_LOG_KIB = int(os.environ.get("TAV_FLOOD_LOG_KIB", "32"))
SPAWN_RATE = 150            # new processes a second
IMPOSTORS = 5
REMOTE_RATE = 2000          # frames a second
SETTLE_SECONDS = 1.0        # after the allowances are spent, before the growth is measured

# Sends the frames (hex arguments after the duration and the rate) out of lo, in turn,
# through a packet socket: run by the host's Python in the daemon's network namespace.
REMOTE_SENDER = r"""
import socket, sys, time
seconds, rate = float(sys.argv[1]), float(sys.argv[2])
frames = [bytes.fromhex(h) for h in sys.argv[3:]]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("lo", 0))
start, n = time.monotonic(), 0
while time.monotonic() - start < seconds:
    s.send(frames[n % len(frames)])
    n += 1
    time.sleep(max(0.0, start + n / rate - time.monotonic()))
"""


def ipv4_frame(protocol, body, port=0):
    """An Ethernet frame of loopback carrying an IPv4 packet of protocol; for TCP a SYN to
    port."""
    if protocol == 6:
        body = struct.pack("!HHIIBBHHH", 40000, port, 1, 0, 5 << 4, 0x02, 1024, 0, 0)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, protocol, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return bytes(12) + b"\x08\x00" + header + body


REMOTE_FRAMES = ([ipv4_frame(47, b"\0" * 8), bytes(12) + b"\x08\x00" + b"\x45\0\0"] +
                 [ipv4_frame(6, b"", 20000 + i) for i in range(64)])


def spawned_impostor(run):
    """An impostor: the agent's executable, run by the unprivileged uid, that has sent a
    request for the device id; its refusal line."""
    p = run.peer(exe=layout.BUILTIN_AGENT)
    assert p.request("open", count=1)["open"] == 1
    p.request("send", data=REQ_INFO.hex())
    return p, "peer %d is not the security agent: %s" % (p.request("pid")["pid"],
                                                          layout.BUILTIN_AGENT)


def allowances_spent(image):
    spent = [m for m in image.log.messages() if m.startswith("log allowance of ")]
    return all(any(" for %s spent" % who in m for m in spent)
               for who in ("uid %d" % layout.UNPRIVILEGED_UID, "all remote senders"))


def test_flood_of_new_processes_and_a_remote_sender_keeps_the_evidence_and_stops_growing(image):
    with image.start(config=["LOG_FILE_SIZE=%d" % FLOOD_LOG_KIB]) as run:
        refusal = refused_once(run, image)
        start = time.monotonic()
        spawner = run.peer()
        spawner.send("spawn", count=int(SPAWN_RATE * FLOOD_SECONDS), rate=SPAWN_RATE,
                     data=(REQ_INFO + JUNK_FRAME * 4).hex())
        remote = subprocess.Popen(
            ["nsenter", "--target", str(run.daemon.pid), "--net", "--", sys.executable, "-c",
             REMOTE_SENDER, str(FLOOD_SECONDS), str(REMOTE_RATE)] +
            [f.hex() for f in REMOTE_FRAMES])
        try:
            impostors = [spawned_impostor(run) for _ in range(IMPOSTORS)]
            for p, _ in impostors:
                taken_in(p)
            logs.wait_for(lambda: allowances_spent(image), FLOOD_SECONDS,
                          "the allowances of the flooding uid and of all remote senders spent")
            spent_after = time.monotonic() - start
            # The growth while the flood goes on, beyond the allowances: summaries only.
            time.sleep(SETTLE_SECONDS)
            before, t = log_bytes(image), time.monotonic()
            time.sleep(max(0.5, start + FLOOD_SECONDS - 0.2 - t))
            growth = (log_bytes(image) - before) / (time.monotonic() - t)
            spawned = spawner.reply()
        finally:
            remote.wait(timeout=FLOOD_SECONDS + 30)
        assert remote.returncode == 0
        suite.figure("flood of %d new processes a second and %d remote frames a second for "
                     "%.0f s at LOG_FILE_SIZE = %d: allowances spent after %.1f s, then %.0f "
                     "bytes/s of log; %d KiB in all"
                     % (SPAWN_RATE, REMOTE_RATE, spawned["seconds"], FLOOD_LOG_KIB, spent_after,
                        growth, log_bytes(image) // 1024))
        assert run.served()
        messages = image.log.messages()
        assert [m for m in messages if m.startswith("serving the security agent ")]
        assert refusal in messages
        missing = [line for _, line in impostors if line not in messages]
        assert missing == [], "impostors not named beside the new processes: %s" % missing
        # The day's evidence file has them too, out of the rotation's reach.
        evidence = image.log.evidence()
        assert [m for m in evidence if m.startswith("serving the security agent ")]
        assert [line for _, line in impostors if line not in evidence] == []
        # Beyond its allowances a source adds summaries only: at most one line of each
        # kind in windows that grow from a second to an hour.
        assert growth < 2048, "the log still grows by %.0f bytes/s" % growth
        assert run.alive()


BURST_CONNECTIONS = 160   # far more than count lines a second may be written


def last_count(image):
    counts = re.findall(r"current client number = (\d+)", "\n".join(image.log.messages()))
    return int(counts[-1]) if counts else None


def test_last_client_count_in_the_log_is_the_latest_after_a_burst(image):
    with image.start() as run:
        run.connect()
        peer = run.peer()
        assert peer.request("open", count=BURST_CONNECTIONS)["open"] == BURST_CONNECTIONS
        peer.request("release")
        # Only the agent's connection is left.
        logs.wait_for(lambda: last_count(image) == 1, 10, "the log's last client count to be 1")
        assert run.alive()


# ---- the data directory ------------------------------------------------------------------

PRIVATE_MODES = [
    # (image path, mode)
    (tavimage.DATA_DIR, 0o700),
    (tavimage.DATA_DIR + ".installation", 0o700),
    (tavimage.DATA_DIR + "tmp", 0o700),
    (tavimage.DATA_DIR + "log", 0o700),
    (tavimage.DATA_DIR + ".installation/id", 0o600),
]

READ_AS_OTHER = r'''
import sys
for p in sys.argv[1:]:
    try:
        open(p, "rb").read(1)
        print("read", p)
    except OSError:
        pass
'''


def test_data_directory_and_its_files_are_private(image):
    with image.start() as run:
        run.connect()
        wrong = []
        logs = [tavimage.DATA_DIR + "log/" + os.path.basename(f)
                for f in image.log.files()]
        assert logs
        for p, mode in PRIVATE_MODES + [(l, 0o600) for l in logs]:
            have = os.stat(run.daemon.inside(p)).st_mode & 0o7777
            if have != mode:
                wrong.append("%s %o (want %o)" % (p, have, mode))
        reader = relay.spawn_as(run.daemon, layout.UNPRIVILEGED_UID,
                              [layout.INTRUDER, "-S", "-c", READ_AS_OTHER,
                               tavimage.DATA_DIR + ".installation/id"] + logs,
                              env={"PYTHONHOME": layout.PYTHON_HOME}, stdout=subprocess.PIPE)
        out = reader.communicate(timeout=30)[0].decode()
        assert wrong == [], "modes: " + ", ".join(wrong)
        assert out == "", "an unprivileged user could read: " + out
        still_served(run)
