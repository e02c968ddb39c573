"""Fixtures of the package tests: the package file, its contents unpacked, the service unit,
and a device image made from the package, in which the packaged daemon is started and
driven by the packaged tavctl."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for _p in (os.path.join(HERE, "..", "..", "scripts"), os.path.join(HERE, "..", "e2e")):
    sys.path.insert(0, os.path.normpath(_p))
import expect  # noqa: E402
import tavimage  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--deb", help="the Debian package to test")
    parser.addoption("--unit", help="the systemd unit of the source tree")
    parser.addoption("--workdir", help="a directory on a disk filesystem for the images")


def _option(config, name):
    value = config.getoption(name)
    if not value:
        pytest.skip("--%s not given" % name)
    return os.path.abspath(value)


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root: the daemon runs in mount, network and pid namespaces")


@pytest.fixture(scope="session")
def deb(request):
    return _option(request.config, "deb")


@pytest.fixture(scope="session")
def unit(request):
    return _option(request.config, "unit")


@pytest.fixture(scope="session")
def workspace(request):
    base = request.config.getoption("workdir") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    path = tempfile.mkdtemp(prefix="package-", dir=os.path.abspath(base))
    yield path
    keep = os.path.join(base, "last-run")
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    for n in os.listdir(path):
        if n.endswith(".txt"):
            shutil.copy(os.path.join(path, n), keep)
    shutil.rmtree(path, ignore_errors=True)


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
