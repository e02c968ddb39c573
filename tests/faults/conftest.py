"""Fixtures of the fault tests: one device image (the soak rig's), daemons started in it one
after another with the configuration each test needs, and the test agent connected to each."""

import contextlib
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import rig  # noqa: E402

pytest_addoption = rig.add_options
# The rig's session fixtures.
tavd = rig.tavd
workspace = rig.session_workspace("faults-")
pb = rig.pb


class Run:
    """A daemon started in the image and the test agent connected to it on "main"."""

    def __init__(self, image, daemon, agent):
        self.image = image
        self.daemon = daemon
        self.agent = agent
        self.conn = "main"

    def connect(self):
        """"connected"; returns the reports of the info cycle that a fresh daemon starts."""
        return rig.connect(self.agent, self.conn, self.image.log)

    def devinfo(self, conn=None):
        """The daemon's answer to the agent's device-information request on conn (by
        default the agent's connection), or None."""
        return rig.devinfo(self.agent, conn or self.conn)

    def alive(self):
        return self.daemon.running() and rig.daemon_output(self.daemon) == ""


class Image(rig.Image):
    """The image shared by the fault tests; start() runs a daemon in it for one test."""

    @contextlib.contextmanager
    def start(self):
        with self.daemon() as (daemon, agent):
            yield Run(self, daemon, agent)

    def reset_config(self):
        path = self.path(rig.tavimage.CONFIG_PATH)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        rig.write_config(self.root)


@pytest.fixture(scope="session")
def image(tavd, workspace, pb):
    root = os.path.join(workspace, "image")
    rig.build(root, tavd)
    return Image(root, workspace, pb)
