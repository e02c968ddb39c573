"""Fixtures of the hostile-peer tests: one device image (the soak rig's, with the hostile
peer installed next to the test agent), daemons started in it one after another with the
configuration and descriptor limit each attack needs, the test agent connected to each, and
hostile peers run inside the image as an unprivileged uid."""

import contextlib
import os
import shutil
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
import rig  # noqa: E402

HOSTILE_SCRIPT = os.path.dirname(rig.AGENT_SCRIPT) + "/hostilepeer.py"
# How long the real agent may wait for its answer after an attack. Generous for the
# sanitizer builds; every stall the attacks aim at lasts far longer.
SERVED_WITHIN = 5.0
# The configuration every daemon of the suite starts with, before a test's own lines.
BASE_CONFIG = ["[system]", "LOG_FILE_SIZE=1048576"]


pytest_addoption = rig.add_options
# A user outside the image reaches the workspace by path in the user-namespace attack.
workspace = rig.session_workspace("hostile-", mode=0o755)
# The rig's other session fixtures.
tavd = rig.tavd
pb = rig.pb


def pytest_terminal_summary(terminalreporter):
    rig.terminal_summary(terminalreporter, "hostile-peer figures")


class Run:
    """A daemon started in the image, the test agent connected to it on "main" and a probe
    connection of the agent's on which only device-information answers arrive."""

    def __init__(self, image, daemon, agent):
        self.image = image
        self.daemon = daemon
        self.pid = daemon.pid
        self.agent = agent
        self.conn = "main"
        self.devinfo = ("managed_id:%s,installation_id:%s"
                        % (rig.MANAGED_ID, rig.install_id(image.root))).encode()
        self._probes = 0
        self.peers = []

    def connect(self, conn=None):
        """"connected" on conn (the agent's connection by default), and a round trip on it
        so that the status has been handled when this returns."""
        conn = conn or self.conn
        self.agent.status(conn, "connected")
        assert self.served(conn, drain=False, within=30), "the agent's status was not taken"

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

    def peer(self, uid=rig.UNPRIVILEGED_UID, exe=rig.INTRUDER):
        """A hostile peer in the image, as uid with the interpreter at exe."""
        p = rig.Peer(self.daemon, exe, os.path.join(self.image.workspace, "peer-stderr.txt"),
                     script=HOSTILE_SCRIPT, uid=uid)
        self.peers.append(p)
        return p

    def settled(self, want=None, timeout=15.0):
        return rig.settled_fd_count(self.pid, want, timeout)

    def alive(self):
        return self.daemon.running() and rig.daemon_output(self.daemon) == ""


class Image(rig.Image):
    """The image shared by the hostile-peer tests; start() runs a daemon in it."""

    @contextlib.contextmanager
    def start(self, config=(), fd_limit=None):
        """A daemon with the lines of config added to the image's configuration and, with
        fd_limit, that descriptor limit set on it once it runs."""
        rig.write_config(self.root, extra=BASE_CONFIG + list(config))
        try:
            with self.daemon(fd_limit) as (daemon, agent):
                run = Run(self, daemon, agent)
                try:
                    yield run
                finally:
                    for p in run.peers:
                        p.close()
        finally:
            rig.write_config(self.root, extra=BASE_CONFIG)


@pytest.fixture(scope="session")
def image(tavd, workspace, pb):
    root = os.path.join(workspace, "image")
    rig.build(root, tavd)
    shutil.copy(os.path.join(HERE, "hostilepeer.py"), root + HOSTILE_SCRIPT)
    return Image(root, workspace, pb)
