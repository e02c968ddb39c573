"""The daemon run in a device image: tavd started with the test interpreter's standard
library bound in, its output, the e2e runner that starts one daemon after another, a run of
a shared image (the daemon, the test agent connected to it and the run's peers), and
programs run beside the daemon."""

import json
import os
import re
import subprocess
import sysconfig
import time

import tavimage
from tavtest import jobs, layout, procfs, relay

# The agent thread's pause for the daemons of the end-to-end suite: a test build of tavd
# (see TAV_TEST_STEP_PAUSE) steps four times as often, so that its jobs take a quarter of
# the time; a Release build ignores the variable and keeps its 200 ms. Nothing there
# depends on the pace but how long the waits for jobs last.
FAST_STEPS = {"TAV_TEST_STEP_PAUSE_US": "50000"}
# How long the real agent may wait for its answer after an attack. Generous for the
# sanitizer builds; every stall the attacks aim at lasts far longer.
SERVED_WITHIN = 5.0


def start(root, output, env=None):
    """tavd started in the image at root, its stdout and stderr to the file output, with the
    interpreter's standard library bound in; returns once its capture thread (and so its
    session) is up."""
    stdlib = sysconfig.get_paths()["stdlib"]
    inside = "%s/lib/%s" % (layout.PYTHON_HOME, os.path.basename(stdlib))
    env = dict(env or {})
    if "TSAN_OPTIONS" in os.environ:
        env.setdefault("TSAN_OPTIONS", os.environ["TSAN_OPTIONS"])
    d = tavimage.Daemon(root, stderr_path=output, binds=[(stdlib, inside)], env=env)
    d.start()
    tavimage.wait_capture_running(d.pid)
    return d


# A line the daemon writes to standard error for the service manager: its priority, then
# the message ("<4>DIGESTS x is not sha1 or sha1,sha256; sha1 is used").
PRIORITY_LINE = re.compile(r"<([0-7])>(.*)")


def _stderr_lines(daemon):
    try:
        with open(daemon.stderr_path, errors="replace") as f:
            return f.read().splitlines(True)
    except OSError:
        return []


def output(daemon):
    """What tavd wrote to stdout and stderr but its lines for the service manager
    (sanitizer reports land here)."""
    return "".join(l for l in _stderr_lines(daemon) if not PRIORITY_LINE.fullmatch(l.rstrip("\n")))


def priority_lines(daemon):
    """The lines tavd wrote to standard error for the service manager, as (priority,
    message) pairs."""
    found = (PRIORITY_LINE.fullmatch(l.rstrip("\n")) for l in _stderr_lines(daemon))
    return [(int(m.group(1)), m.group(2)) for m in found if m]


class Runner:
    """Starts tavd in an image with a given agent configured, each daemon's output in a
    file of its own; stops what it started."""

    def __init__(self, image):
        self.image = image
        self.daemons = []

    def start(self, agent_path, attestation=None):
        """attestation: settings of the configuration's [attestation] section."""
        tavimage.write_config(self.image.root, agent_path, self.image.managed_id,
                              self.image.managed_version, attestation=attestation)
        out = os.path.join(self.image.workspace, "tavd-output-%d.txt" % len(self.daemons))
        d = start(self.image.root, out, FAST_STEPS)
        self.daemons.append(d)
        return d

    def stop_all(self):
        for d in self.daemons:
            d.stop()


class Run:
    """A daemon started in an image (see Image.start()), the test agent connected to it on
    "main", probe connections of the agent's on which only device-information answers
    arrive, and the peers of the run, which end with it."""

    def __init__(self, image, daemon, agent):
        self.image = image
        self.daemon = daemon
        self.pid = daemon.pid
        self.agent = agent
        self.conn = "main"
        self._devinfo = None
        self._probes = 0
        self.peers = []

    @property
    def devinfo(self):
        """The device-information answer the daemon gives for the image."""
        if self._devinfo is None:
            self._devinfo = ("managed_id:%s,installation_id:%s"
                             % (self.image.managed_id, self.image.install_id())).encode()
        return self._devinfo

    def first_connect(self):
        """"connected"; returns the reports of the info cycle that a fresh daemon starts."""
        return jobs.connect(self.agent, self.conn, self.image.log)

    def connect(self, conn=None):
        """"connected" on conn (the agent's connection by default), and a round trip on it
        so that the status has been handled when this returns."""
        conn = conn or self.conn
        self.agent.status(conn, "connected")
        assert self.served(conn, drain=False, within=30), "the agent's status was not taken"

    def answer(self, conn=None):
        """The daemon's answer to the agent's device-information request on conn (by
        default the agent's connection) as text, or None."""
        return jobs.devinfo(self.agent, conn or self.conn)

    def served(self, conn=None, fresh=False, drain=True, within=SERVED_WITHIN):
        """True when the agent's device-information request on conn is answered within
        the given seconds; without conn, or when fresh, on a new connection that is closed
        afterwards. Reports on the way are skipped."""
        probe = fresh or conn is None
        if probe:
            self._probes += 1
            conn = "probe-%d" % self._probes
            self.agent.open(conn)
        try:
            if drain:
                self.agent.drain(conn)
            self.agent.req_info(conn)
            end = time.monotonic() + within
            while True:
                frame = self.agent.next_frame(conn, max(0.0, end - time.monotonic()))
                if frame is None:
                    return False
                if frame[0] == "resp_info":
                    return frame[1] == self.devinfo
        finally:
            if probe:
                self.agent.close_conn(conn)

    def peer(self, uid=layout.UNPRIVILEGED_UID, exe=layout.INTRUDER, script=None):
        """A batch peer in the image (by default the image's peer script), as uid with the
        interpreter at exe."""
        p = relay.Peer(self.daemon, script or self.image.peer_script, exe,
                       os.path.join(self.image.workspace, "peer-stderr.txt"), uid=uid)
        self.peers.append(p)
        return p

    def settled(self, want=None, timeout=15.0):
        return procfs.settled_fd_count(self.pid, want, timeout)

    def alive(self):
        return self.daemon.running() and output(self.daemon) == ""


def in_namespace(daemon, argv):
    """Runs a host command in the daemon's mount namespace (its image mounts included);
    the image's files are then at their host paths below the image root."""
    subprocess.run(["nsenter", "--target", str(daemon.pid), "--mount", "--"] + list(argv),
                   check=True)


def tavctl_in(daemon, *args, timeout=600):
    """Runs the image's tavctl (installed as the agent) next to daemon, output captured."""
    return daemon.run([tavimage.AGENT_PATH] + [str(a) for a in args], capture_output=True,
                      timeout=timeout)


def verdict_of(r):
    """The verdict object of a tavctl --json run: its last line."""
    return json.loads(r.stdout.decode().splitlines()[-1])
