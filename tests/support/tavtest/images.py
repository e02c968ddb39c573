"""The device images of the daemon suites, built with the image builder (tavimage): the
end-to-end image with its agent and intruder interpreters and the odd file name, the small
image of the soak, fault and hostile-peer suites, the test programs installed in an image,
and the image the tests of a suite share, in which daemons run one after another."""

import contextlib
import os
import shutil
import sys

import tavimage
from tavtest import daemons, expect, layout, logs, procfs, relay

HERE = os.path.dirname(os.path.abspath(__file__))
# The modules of this package that the programs inside an image import.
IMAGE_MODULES = ("__init__.py", "frames.py", "socket_peer.py", "agent.py")

MANAGED_ID = "e2e-device-7"
MANAGED_VERSION = "9.8.7"
SMALL_MANAGED_ID = "soak-device-3"
SMALL_MANAGED_VERSION = "4.2.1"
# The device-information report's version text before the configured firmware version.
VERSION_PREFIX = "tav:1.2.3,profile:rtos|vx_nano,firmware:"
OTHER_TAVCTL = "/opt/other/tavctl"               # tavctl at a path that is not the agent's
# A file under a protected path whose name is no text: bytes that are not UTF-8, a bar that
# would pass for the attribute text's separator, a backslash and control bytes.
ODD_FILE = b"/system/bin/odd-\xff\xfe\xc3|mode:0\\x\x01\x7f"
ODD_FILE_CONTENT = b"a file with an odd name\n"


def install_programs(root, peers=()):
    """The test agent's package (the modules it imports, standard library only) below
    layout.PROGRAMS_DIR in the image at root, and the peer scripts (host paths) beside it,
    where layout.peer_script() names them. Every user of the image can read them."""
    package = root + layout.PROGRAMS_DIR + "/tavtest"
    os.makedirs(package, exist_ok=True)
    copies = [(os.path.join(HERE, name), os.path.join(package, name)) for name in IMAGE_MODULES]
    copies += [(path, root + layout.peer_script(os.path.basename(path))) for path in peers]
    # Readable by all whatever the checkout's modes (a clone made with umask 077).
    for d in (root + layout.PROGRAMS_DIR, package):
        os.chmod(d, 0o755)
    for src, dst in copies:
        shutil.copyfile(src, dst)
        os.chmod(dst, 0o644)


def build_e2e(root, tavd, tavctl):
    """A fresh end-to-end image at root: the agent interpreter at the configured agent path,
    the same interpreter at an intruder's path, tavctl at a path that is not the agent's,
    the test agent, and a protected file with an odd name."""
    python = os.path.realpath(sys.executable)
    tavimage.build_image(root, tavd, tavctl,
                         extra_binaries=[(python, layout.AGENT_PYTHON),
                                         (python, layout.INTRUDER), (tavctl, OTHER_TAVCTL)],
                         agent_path=layout.AGENT_PYTHON, managed_id=MANAGED_ID,
                         managed_version=MANAGED_VERSION)
    install_programs(root)
    with open(os.fsencode(root) + ODD_FILE, "wb") as f:
        f.write(ODD_FILE_CONTENT)


def make_e2e(root, tavd, tavctl, workspace):
    """The Image of a fresh end-to-end image at root (see build_e2e()) whose daemons'
    outputs go to workspace, with its expected file items as made."""
    build_e2e(root, tavd, tavctl)
    img = Image(root, workspace, managed_id=MANAGED_ID, managed_version=MANAGED_VERSION,
                tavd=tavd, tavctl=tavctl)
    img.files = expect.file_items(root, tavimage.PROTECTED_PATHS)
    return img


def build_small(root, tavd, peers=(), keep_samples=False, log_file_kib=1048576):
    """A fresh image at root with the agent interpreter at the daemon's built-in agent
    path, the test agent and the given peer scripts. Without keep_samples the sample files
    of the protected paths are removed, so that a job hashes little more than the binaries
    and their libraries. The log limit is raised so that a long run keeps every line in one
    day file."""
    python = os.path.realpath(sys.executable)
    tavimage.build_image(root, tavd, None,
                         extra_binaries=[(python, layout.BUILTIN_AGENT),
                                         (python, layout.INTRUDER)],
                         agent_path=layout.BUILTIN_AGENT)
    if not keep_samples:
        for path, _, _ in tavimage.SAMPLES:
            target = root + path
            if os.path.islink(target) or os.path.isfile(target) or \
                    (os.path.exists(target) and not os.path.isdir(target)):
                os.unlink(target)
        for d in ("/system/bin/alpha", "/system/bin/beta", "/system/xbin/only"):
            shutil.rmtree(root + d, ignore_errors=True)
    install_programs(root, peers)
    write_config(root, extra=["[system]", "LOG_FILE_SIZE=%d" % log_file_kib])


def write_config(root, extra=(), managed_id=SMALL_MANAGED_ID,
                 managed_version=SMALL_MANAGED_VERSION):
    """The small image's configuration file: tavimage's, followed by the lines of extra."""
    tavimage.write_config(root, layout.BUILTIN_AGENT, managed_id, managed_version)
    if extra:
        with open(root + tavimage.CONFIG_PATH, "a") as f:
            f.write("\n".join(extra) + "\n")


def data_path(root, path=""):
    return root + tavimage.DATA_DIR + path


def install_id(root):
    with open(data_path(root, ".installation/id")) as f:
        return f.read()


def log_of(root):
    return logs.Log(data_path(root, "log/"))


class Image:
    """A device image at root that the tests of a suite share, with the workspace its
    daemons' outputs go to and the schema its reports decode with. Daemons run in it one
    after another (daemon(), start()).

    base_config: when given, the lines every daemon of start() starts with in the small
    image's configuration (a run's own lines follow them), restored after the run.
    peer_script: the image path of the peers that Run.peer() starts.
    tavd, tavctl: the host paths of the programs the image was made of, when kept."""

    def __init__(self, root, workspace, pb=None, managed_id=SMALL_MANAGED_ID,
                 managed_version=SMALL_MANAGED_VERSION, base_config=None, peer_script=None,
                 tavd=None, tavctl=None):
        self.root = root
        self.tavd = tavd
        self.tavctl = tavctl
        self.workspace = workspace
        self.pb = pb
        self.managed_id = managed_id
        self.managed_version = managed_version
        self.base_config = base_config
        self.peer_script = peer_script
        self.runs = 0
        self.log = log_of(root)
        self.files = None   # the expected file items, when expected() is used
        self._roms = {}

    def path(self, image_path):
        return self.root + image_path

    def install_id(self):
        return install_id(self.root)

    def expected(self, d):
        """The expected attest and measure results for a running daemon d, of the file
        items as they were when the image was made: the ROM item's address is where the
        kernel placed the code of that process."""
        if self.files is None:
            self.files = expect.file_items(self.root, tavimage.PROTECTED_PATHS)
        if d.pid not in self._roms:
            self._roms[d.pid] = expect.rom_item(self.root + tavimage.TAVD_PATH, d.pid,
                                                self.workspace)
        return expect.Expected(self._roms[d.pid], self.files)

    @contextlib.contextmanager
    def daemon(self, fd_limit=None, env=None):
        """(daemon, agent): a daemon started in the image and the test agent connected to
        it on "main"; both end with the block. With fd_limit, that descriptor limit is set
        on the daemon once it runs."""
        self.runs += 1
        d = daemons.start(self.root,
                         os.path.join(self.workspace, "tavd-output-%d.txt" % self.runs), env)
        ag = None
        try:
            if fd_limit:
                procfs.set_fd_limit(d.pid, fd_limit)
            ag = relay.Agent(d, layout.BUILTIN_AGENT, self.pb,
                             os.path.join(self.workspace, "agent-stderr.txt"))
            ag.open("main")
            yield d, ag
        finally:
            if ag:
                ag.close()
            d.stop()

    @contextlib.contextmanager
    def start(self, config=(), fd_limit=None):
        """A daemons.Run of a daemon started in the image, with the lines of config added
        to the base configuration (see base_config) and, with fd_limit, that descriptor
        limit set on it once it runs. The run's peers end with it."""
        if self.base_config is not None:
            write_config(self.root, extra=list(self.base_config) + list(config))
        elif config:
            raise ValueError("a run's configuration lines need the image's base_config")
        try:
            with self.daemon(fd_limit) as (d, ag):
                run = daemons.Run(self, d, ag)
                try:
                    yield run
                finally:
                    for p in run.peers:
                        p.close()
        finally:
            if self.base_config is not None:
                write_config(self.root, extra=list(self.base_config))

    def reset_config(self):
        """The small image's configuration as it was made, whatever a test put in its
        place (a directory, a link, no file)."""
        path = self.path(tavimage.CONFIG_PATH)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        write_config(self.root)
