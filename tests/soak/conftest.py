"""Fixtures of the soak tests: one daemon in a small device image serving every test of the
run in order, the test agent connected to it, the in-image batch peers (soakpeer.py), and the daemon's
descriptor count and resident memory sampled from /proc along the way.

Size: the option --soak-scale or the environment variable TAV_SOAK_SCALE. "ci" (the
default) runs the full counts of the cheap phases and a short series of jobs that fits the
test command; a number runs every count of FULL times that number (1 is the full soak).
"""

import os
import threading
import time

import pytest

import tavimage
from tavtest import daemons, images, jobs, layout, procfs, relay, suite
from tavtest.suite import pb, tavd  # noqa: F401 (the session fixtures)

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = layout.peer_script("soakpeer.py")

# The full soak. Jobs alternate attest and measure, starting with an attest.
FULL = {"cycles": 1000, "flood": 10000, "burst": 500, "jobs": 50}
# The test command's size: the cheap phases at full size, and as many jobs as fit in
# CI_JOB_SECONDS, at least 2. A job takes one 200 ms step per 8 KiB of the daemon's code
# and per file or directory of the walk: about 8 s for a plain build (7 jobs), 27 s for a
# ThreadSanitizer build and 36 s for an AddressSanitizer build (2 jobs each).
CI = {"cycles": 1000, "flood": 10000, "burst": 500}
CI_JOB_SECONDS = 60
# A sanitizer build keeps freed blocks in a quarantine (256 MiB by default), which would
# grow its resident memory all through the run; limited to 16 MiB it fills in the warm-up.
ASAN_QUARANTINE = "quarantine_size_mb=16"
# The daemon's cap on simultaneous connections, above every count the soak opens at once:
# the bursts and the hostile connections reach the daemon itself, not the cap.
MAX_CONNECTIONS = 4096

def pytest_addoption(parser):
    suite.add_options(parser, "--tavd", "--proto", "--workdir")
    parser.addoption("--soak-scale", default=os.environ.get("TAV_SOAK_SCALE", "ci"),
                     help='"ci" (default) or a factor of the full soak (1 = full)')


def pytest_terminal_summary(terminalreporter):
    suite.terminal_summary(terminalreporter, "soak figures")


@pytest.fixture(scope="session")
def sizes(request, tavd):
    text = request.config.getoption("soak_scale")
    if text == "ci":
        out = dict(CI)
        out["jobs"] = int(CI_JOB_SECONDS // jobs.job_seconds(tavd))
        label = "CI size"
    else:
        factor = float(text)
        assert factor > 0, "--soak-scale must be positive"
        out = {k: max(1, int(round(v * factor))) for k, v in FULL.items()}
        label = "full size x %g" % factor
    out["jobs"] = max(2, out["jobs"])
    suite.figure("soak size: %s: %d link cycles, %d malformed frames, %d connections at "
               "once, %d jobs back to back (full: %d, %d, %d, %d)"
               % (label, out["cycles"], out["flood"], out["burst"], out["jobs"],
                  FULL["cycles"], FULL["flood"], FULL["burst"], FULL["jobs"]))
    return out


workspace = suite.session_workspace("soak-")


class Soak:
    """The daemon under soak and what the tests share about it."""

    def __init__(self, tavd, workspace, pb):
        self.root = os.path.join(workspace, "image")
        self.workspace = workspace
        self.pb = pb
        self.sanitizer = tavimage.sanitizer(tavd)
        images.build_small(self.root, tavd, peers=[os.path.join(HERE, "soakpeer.py")])
        images.write_config(self.root, extra=["[system]", "LOG_FILE_SIZE=1048576",
                                           "MAX_CONNECTIONS=%d" % MAX_CONNECTIONS])
        env = None
        if self.sanitizer == "address":
            opts = os.environ.get("ASAN_OPTIONS", "")
            env = {"ASAN_OPTIONS": (opts + ":" if opts else "") + ASAN_QUARANTINE}
        self.daemon = daemons.start(self.root, os.path.join(workspace, "tavd-output.txt"), env)
        self.pid = self.daemon.pid
        self.log = images.log_of(self.root)
        self.expected = jobs.expected(self.root, self.daemon, workspace)
        self.devinfo = "managed_id:%s,installation_id:%s" % (images.SMALL_MANAGED_ID,
                                                             images.install_id(self.root))
        self.agent = relay.Agent(self.daemon, layout.BUILTIN_AGENT, pb,
                                 os.path.join(workspace, "agent-stderr.txt"))
        self.conn = "main"
        self.reconnects = 0
        self.agent.open(self.conn)
        self.sampler = procfs.Sampler(self.pid)
        self.peak_fds = self.peak_rss = 0
        self._stop = threading.Event()
        self._watch = threading.Thread(target=self._watch_peaks, daemon=True)
        self._watch.start()
        self.start_fds = None
        self.baseline_rss = None
        self.reference = None   # the first attest job's reports
        self.measures = []      # (cmd, mes_fil sum) of every measure job
        self.t0 = time.monotonic()

    def _watch_peaks(self):
        while not self._stop.wait(0.1):
            try:
                self.peak_fds = max(self.peak_fds, procfs.fd_count(self.pid))
                self.peak_rss = max(self.peak_rss, procfs.rss_kib(self.pid))
            except (OSError, AssertionError):
                return

    def peer(self, exe=layout.BUILTIN_AGENT):
        return relay.Peer(self.daemon, PEER, exe,
                          os.path.join(self.workspace, "peer-stderr.txt"))

    def connect(self):
        """Brings the link up again on the agent's current connection."""
        self.agent.status(self.conn, "connected")

    def reconnect(self):
        """The agent's link up on a new connection, its old one closed: for after another
        session of the agent took the old one's over."""
        self.agent.close_conn(self.conn)
        self.reconnects += 1
        self.conn = "main-%d" % self.reconnects
        self.agent.open(self.conn)
        self.connect()

    def first_connect(self):
        """The first "connected" of the daemon: the reports of the info cycle it starts."""
        return jobs.connect(self.agent, self.conn, self.log)

    def served(self):
        """True when the agent's device-information request is answered as before."""
        return jobs.devinfo(self.agent, self.conn) == self.devinfo

    def close(self):
        self._stop.set()
        self.agent.close()
        self.daemon.stop()


@pytest.fixture(scope="session")
def soak(tavd, workspace, pb, sizes):
    s = Soak(tavd, workspace, pb)
    yield s
    suite.figure("soak run: %.0f s" % (time.monotonic() - s.t0))
    s.close()
