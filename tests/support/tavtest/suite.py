"""What the conftest.py of every daemon suite shares: its command-line options, the root
check of the tests that run the daemon in namespaces, the session's workspace, and the
figures a run prints in its summary."""

import os
import shutil
import stat
import tempfile

import pytest
import tavimage

from tavtest import schema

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


def passable(path):
    """True when every directory from / down to path lets other users pass (search
    permission for others), so that a test's unprivileged user reaches path by name."""
    path = os.path.abspath(path)
    while True:
        try:
            if not os.stat(path).st_mode & stat.S_IXOTH:
                return False
        except OSError:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def workspace_parent(base):
    """Where the session's workspace is made: base itself when other users can pass down
    to it, else a shared temporary directory that they can (the system's temporary
    directory, then /var/tmp) on a filesystem the daemon scans; base when there is none.
    A checkout below a private directory (a home of mode 0700) is no place for images in
    which a peer of another uid runs by path."""
    if passable(base):
        return base
    for shared in (tempfile.gettempdir(), "/var/tmp"):
        if os.path.isdir(shared) and passable(shared) and tavimage.scanned_filesystem(shared):
            return shared
    return base


def workspace(config, prefix):
    """A fresh directory for one test session (a generator for a session fixture), below
    --workdir or, when other users cannot pass down to that, in a shared temporary
    directory (see workspace_parent()), named by a link of the same name in --workdir
    while the session lasts. Afterwards the daemon's outputs (*.txt) and the log files of
    the image at image/ are kept in last-run/ in --workdir for reading after a failure;
    the rest is removed."""
    base = os.path.abspath(config.getoption("workdir") or tempfile.gettempdir())
    os.makedirs(base, exist_ok=True)
    parent = workspace_parent(base)
    link = None
    if parent == base:
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
    else:
        path = tempfile.mkdtemp(prefix="tavd-" + prefix, dir=parent)
        link = os.path.join(base, os.path.basename(path))
        os.symlink(path, link)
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
    if link:
        os.unlink(link)


@pytest.fixture(scope="session")
def tavd(request):
    """The tavd binary under test (--tavd), for the tests that run it: they need root."""
    need_root()
    return option(request.config, "tavd")


@pytest.fixture(scope="session")
def pb(request):
    """The schema's messages, built from the --proto file (tav.proto)."""
    return schema.load(option(request.config, "proto"))


def session_workspace(prefix, mode=None, root=True):
    """A suite's workspace fixture: a fresh directory named with prefix (see workspace()),
    with mode set on it when given. With root, the tests that take it need root."""
    @pytest.fixture(scope="session", name="workspace")
    def workspace_fixture(request):
        if root:
            need_root()
        for path in workspace(request.config, prefix):
            if mode is not None:
                os.chmod(path, mode)
            yield path
    return workspace_fixture


FIGURES = []   # figures of the run, printed in the summary at its end


def figure(line):
    FIGURES.append(line)
    print(line, flush=True)


def terminal_summary(terminalreporter, title):
    """The run's figures (see figure()) in a section of the summary at its end."""
    if FIGURES:
        terminalreporter.section(title)
        for line in FIGURES:
            terminalreporter.write_line(line)
