"""Fixtures of the package tests: the package file, its contents unpacked, the service unit,
and a device image made from the package, in which the packaged daemon is started and
driven by the packaged tavctl."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The shared suite helpers, and the e2e suite's expected digests (expect.py) for the tests.
for _p in (os.path.join(HERE, "..", "support"), os.path.join(HERE, "..", "e2e")):
    sys.path.insert(0, os.path.normpath(_p))
import suites  # noqa: E402

need_root = suites.need_root


def pytest_addoption(parser):
    suites.add_options(parser, "--deb", "--unit", "--workdir")


@pytest.fixture(scope="session")
def deb(request):
    return suites.option(request.config, "deb")


@pytest.fixture(scope="session")
def unit(request):
    return suites.option(request.config, "unit")


@pytest.fixture(scope="session")
def workspace(request):
    yield from suites.workspace(request.config, "package-")


@pytest.fixture(scope="session")
def unpacked(deb, workspace):
    """The package's files, as `dpkg-deb -x` puts them below a directory."""
    path = os.path.join(workspace, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, path], check=True)
    return path


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True, capture_output=True,
                          text=True).stdout.strip()


def unit_capabilities(unit):
    """The capability names of the unit's bounding set, in the unit's order."""
    with open(unit) as f:
        lines = [l for l in f.read().splitlines() if l.startswith("CapabilityBoundingSet=")]
    assert len(lines) == 1, lines
    return lines[0].split("=", 1)[1].split()
