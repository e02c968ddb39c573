"""Fixtures of the end-to-end tests: the device image, the daemons run in it, the test
agent inside the image and its counterpart here, and the reports' schema."""

import os

import pytest

from tavtest import daemons, images, layout, relay, suite
from tavtest.suite import pb  # noqa: F401 (the session fixtures)


def pytest_addoption(parser):
    suite.add_options(parser, "--tavd", "--tavctl", "--proto", "--workdir")


workspace = suite.session_workspace("e2e-")


@pytest.fixture(scope="session")
def image(request, workspace):
    """A fresh end-to-end image at image/ of workspace, where its daemons' outputs go too."""
    return images.make_e2e(os.path.join(workspace, "image"),
                           suite.option(request.config, "tavd"),
                           suite.option(request.config, "tavctl"), workspace)


@pytest.fixture(scope="session")
def runner(image):
    r = daemons.Runner(image)
    yield r
    r.stop_all()


@pytest.fixture(scope="session")
def shared():
    """Results of the agent session that the tavctl session compares with."""
    return {}


@pytest.fixture(scope="session")
def make_agent(pb, image):
    agents = []

    def make(daemon, exe=layout.AGENT_PYTHON):
        a = relay.Agent(daemon, exe, pb, os.path.join(image.workspace, "agent-stderr.txt"))
        agents.append(a)
        return a
    yield make
    for a in agents:
        a.close()
