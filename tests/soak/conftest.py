"""Fixtures of the soak tests: one daemon in a small device image serving every test of the
run in order, the test agent connected to it, the in-image batch peers, and the daemon's
descriptor count and resident memory sampled from /proc along the way.

Size: the option --soak-scale or the environment variable TAV_SOAK_SCALE. "ci" (the
default) runs the full counts of the cheap phases and a short series of jobs that fits the
test command; a number runs every count of FULL times that number (1 is the full soak).
"""

import os
import threading
import time

import pytest

import rig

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
    rig.add_options(parser)
    parser.addoption("--soak-scale", default=os.environ.get("TAV_SOAK_SCALE", "ci"),
                     help='"ci" (default) or a factor of the full soak (1 = full)')


def pytest_terminal_summary(terminalreporter):
    rig.terminal_summary(terminalreporter, "soak figures")


@pytest.fixture(scope="session")
def sizes(request, tavd):
    text = request.config.getoption("soak_scale")
    if text == "ci":
        out = dict(CI)
        out["jobs"] = int(CI_JOB_SECONDS // rig.job_seconds(tavd))
        label = "CI size"
    else:
        factor = float(text)
        assert factor > 0, "--soak-scale must be positive"
        out = {k: max(1, int(round(v * factor))) for k, v in FULL.items()}
        label = "full size x %g" % factor
    out["jobs"] = max(2, out["jobs"])
    rig.figure("soak size: %s: %d link cycles, %d malformed frames, %d connections at "
               "once, %d jobs back to back (full: %d, %d, %d, %d)"
               % (label, out["cycles"], out["flood"], out["burst"], out["jobs"],
                  FULL["cycles"], FULL["flood"], FULL["burst"], FULL["jobs"]))
    return out


# The rig's session fixtures.
tavd = rig.tavd
workspace = rig.session_workspace("soak-")
pb = rig.pb


class Soak:
    """The daemon under soak and what the tests share about it."""

    def __init__(self, tavd, workspace, pb):
        self.root = os.path.join(workspace, "image")
        self.workspace = workspace
        self.pb = pb
        self.sanitizer = rig.sanitizer(tavd)
        rig.build(self.root, tavd)
        rig.write_config(self.root, extra=["[system]", "LOG_FILE_SIZE=1048576",
                                           "MAX_CONNECTIONS=%d" % MAX_CONNECTIONS])
        env = None
        if self.sanitizer == "address":
            opts = os.environ.get("ASAN_OPTIONS", "")
            env = {"ASAN_OPTIONS": (opts + ":" if opts else "") + ASAN_QUARANTINE}
        self.daemon = rig.start(self.root, os.path.join(workspace, "tavd-output.txt"), env)
        self.pid = self.daemon.pid
        self.log = rig.log_of(self.root)
        self.expected = rig.expected(self.root, self.daemon, workspace)
        self.devinfo = "managed_id:%s,installation_id:%s" % (rig.MANAGED_ID,
                                                             rig.install_id(self.root))
        self.agent = rig.agent(self.daemon, pb, os.path.join(workspace, "agent-stderr.txt"))
        self.conn = "main"
        self.agent.open(self.conn)
        self.sampler = rig.Sampler(self.pid)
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
                self.peak_fds = max(self.peak_fds, rig.fd_count(self.pid))
                self.peak_rss = max(self.peak_rss, rig.rss_kib(self.pid))
            except (OSError, AssertionError):
                return

    def peer(self, exe=rig.AGENT):
        return rig.Peer(self.daemon, exe, os.path.join(self.workspace, "peer-stderr.txt"))

    def connect(self):
        """Brings the link up again on the agent's current connection."""
        self.agent.status(self.conn, "connected")

    def first_connect(self):
        """The first "connected" of the daemon: the reports of the info cycle it starts."""
        return rig.connect(self.agent, self.conn, self.log)

    def served(self):
        """True when the agent's device-information request is answered as before."""
        return rig.devinfo(self.agent, self.conn) == self.devinfo

    def close(self):
        self._stop.set()
        self.agent.close()
        self.daemon.stop()


@pytest.fixture(scope="session")
def soak(tavd, workspace, pb, sizes):
    s = Soak(tavd, workspace, pb)
    yield s
    rig.figure("soak run: %.0f s" % (time.monotonic() - s.t0))
    s.close()
