"""Fixtures of the package tests: the package file, its contents unpacked, the service unit,
and a device image made from the package, in which the packaged daemon is started and
driven by the packaged tavctl."""

import os
import subprocess

import pytest

from tavtest import suite


def pytest_addoption(parser):
    suite.add_options(parser, "--deb", "--unit", "--workdir")


@pytest.fixture(scope="session")
def deb(request):
    return suite.option(request.config, "deb")


@pytest.fixture(scope="session")
def unit(request):
    return suite.option(request.config, "unit")


@pytest.fixture(scope="session")
def workspace(request):
    yield from suite.workspace(request.config, "package-")


@pytest.fixture(scope="session")
def unpacked(deb, workspace):
    """The package's files, as `dpkg-deb -x` puts them below a directory."""
    path = os.path.join(workspace, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, path], check=True)
    return path
