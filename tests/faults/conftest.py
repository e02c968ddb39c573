"""Fixtures of the fault tests: one small device image, daemons started in it one after
another with the configuration each test needs, and the test agent connected to each."""

import os

import pytest

from tavtest import images, suite
from tavtest.suite import pb, tavd  # noqa: F401 (the session fixtures)


def pytest_addoption(parser):
    suite.add_options(parser, "--tavd", "--proto", "--workdir")


workspace = suite.session_workspace("faults-")


@pytest.fixture(scope="session")
def image(tavd, workspace, pb):
    """The image shared by the fault tests; image.start() runs a daemon in it for one test,
    with the configuration the test left in the image."""
    root = os.path.join(workspace, "image")
    images.build_small(root, tavd)
    return images.Image(root, workspace, pb)
