"""What the conftest.py of every daemon suite shares: its command-line options, the root
check of the tests that run the daemon in namespaces, the session's workspace, and a
bounded wait."""

import os
import shutil
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
import tavimage  # noqa: E402

OPTIONS = {
    "--tavd": "the tavd binary to test",
    "--tavctl": "the tavctl binary to test",
    "--proto": "the message schema (tav.proto)",
    "--deb": "the Debian package to test",
    "--unit": "the systemd unit of the source tree",
    "--workdir": "a directory on a disk filesystem for the images",
}


def add_options(parser, *names):
    for name in names:
        try:
            parser.addoption(name, help=OPTIONS[name])
        except ValueError:
            pass  # two suites in one run: the first conftest registered it


def option(config, name):
    """The absolute path an option gives; skips the test when the option is not given."""
    value = config.getoption(name)
    if not value:
        pytest.skip("--%s not given" % name)
    return os.path.abspath(value)


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root: the daemon runs in mount, network and pid namespaces")


def workspace(config, prefix):
    """A fresh directory below --workdir for one test session (a generator for a session
    fixture). Afterwards the daemon's outputs (*.txt) and the log files of the image at
    image/ are kept in last-run/ beside it for reading after a failure; the rest is
    removed."""
    base = config.getoption("workdir") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    path = tempfile.mkdtemp(prefix=prefix, dir=os.path.abspath(base))
    yield path
    keep = os.path.join(base, "last-run")
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    for n in os.listdir(path):
        if n.endswith(".txt"):
            shutil.copy(os.path.join(path, n), keep)
    log_dir = os.path.join(path, "image") + tavimage.DATA_DIR + "log"
    if os.path.isdir(log_dir):
        for n in os.listdir(log_dir):
            shutil.copy(os.path.join(log_dir, n), keep)
    shutil.rmtree(path, ignore_errors=True)


# The bounded wait of the image builder, for the suites' own waits.
wait_until = tavimage.wait_until
