"""Fixtures of the hostile-peer tests: one small device image with the hostile peer
installed next to the test agent, daemons started in it one after another with the
configuration and descriptor limit each attack needs, the test agent connected to each,
and hostile peers run inside the image as an unprivileged uid."""

import os

import pytest

from tavtest import images, layout, suite
from tavtest.suite import pb, tavd  # noqa: F401 (the session fixtures)

HERE = os.path.dirname(os.path.abspath(__file__))
# The configuration every daemon of the suite starts with, before a test's own lines.
BASE_CONFIG = ["[system]", "LOG_FILE_SIZE=1048576"]


def pytest_addoption(parser):
    suite.add_options(parser, "--tavd", "--proto", "--workdir")


def pytest_terminal_summary(terminalreporter):
    suite.terminal_summary(terminalreporter, "hostile-peer figures")


# A user outside the image reaches the workspace by path in the user-namespace attack.
workspace = suite.session_workspace("hostile-", mode=0o755)


@pytest.fixture(scope="session")
def image(tavd, workspace, pb):
    """The image shared by the hostile-peer tests; image.start() runs a daemon in it with
    BASE_CONFIG and a test's own lines, and Run.peer() starts the hostile peer."""
    root = os.path.join(workspace, "image")
    images.build_small(root, tavd, peers=[os.path.join(HERE, "hostilepeer.py")])
    return images.Image(root, workspace, pb, base_config=BASE_CONFIG,
                        peer_script=layout.peer_script("hostilepeer.py"))
