"""The test rig shared by the soak and fault suites: a device image whose configured security
agent is the Python interpreter running the end-to-end test agent, the daemon started in it,
the in-image batch peer (soakpeer.py), readings of the daemon's descriptors and resident
memory, and the expected and received job results.

It reuses the end-to-end helpers as they are: the image builder and sandbox runner
(scripts/tavimage.py), the test agent and its counterpart, the report decoder and the log
reader (tests/e2e/conftest.py, loaded here under the name e2e_conftest), and the expected
digests (tests/e2e/expect.py)."""

import contextlib
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "..", "e2e"))
SUPPORT = os.path.normpath(os.path.join(HERE, "..", "support"))
for _p in (SUPPORT, E2E):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import expect  # noqa: E402
import suites  # noqa: E402
import tavimage  # noqa: E402


def _load(name, path):
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


e2e = _load("e2e_conftest", os.path.join(E2E, "conftest.py"))

# The agent is the interpreter installed at the daemon's built-in agent path, so it is
# still served when the configuration file is missing or unusable.
PYTHON_HOME = e2e.PYTHON_HOME
AGENT = tavimage.AGENT_PATH                 # /system/bin/sagent
INTRUDER = PYTHON_HOME + "/bin/intruder"    # the same interpreter at a path not served
AGENT_SCRIPT = e2e.AGENT_SCRIPT
PEER_SCRIPT = os.path.dirname(AGENT_SCRIPT) + "/soakpeer.py"
MANAGED_ID = "soak-device-3"
MANAGED_VERSION = "4.2.1"
VERSION_PREFIX = "tav:1.2.3,profile:rtos|vx_nano,firmware:"
JOB_TIMEOUT = 600  # seconds for one whole job: one step per 200 ms, slower under sanitizers

Log = e2e.Log
count = e2e.count
matching = e2e.matching
decode_report = e2e.decode_report
daemon_output = e2e.daemon_output
STEP_SECONDS = e2e.STEP_SECONDS
quiet_window = e2e.quiet_window
INFO_TIMEOUT = 30  # seconds for an info cycle's reports after "connected"


def add_options(parser):
    suites.add_options(parser, "--tavd", "--proto", "--workdir")


option = suites.option
need_root = suites.need_root


# ---- the session fixtures of the suites built on this rig -------------------------------
# A suite's conftest.py takes them in by name: "tavd = rig.tavd", "pb = rig.pb" and
# "workspace = rig.session_workspace(prefix)".

@pytest.fixture(scope="session")
def tavd(request):
    need_root()
    return option(request.config, "tavd")


@pytest.fixture(scope="session")
def pb(request, workspace):
    return load_schema(option(request.config, "proto"), workspace)


def session_workspace(prefix, mode=None):
    """The suite's workspace fixture: a fresh directory named with prefix (see
    suites.workspace()), with mode set on it when given."""
    @pytest.fixture(scope="session", name="workspace")
    def workspace_fixture(request, tavd):
        for path in suites.workspace(request.config, prefix):
            if mode is not None:
                os.chmod(path, mode)
            yield path
    return workspace_fixture


def terminal_summary(terminalreporter, title):
    """The run's figures (see figure()) in a section of the summary at its end."""
    if FIGURES:
        terminalreporter.section(title)
        for line in FIGURES:
            terminalreporter.write_line(line)


def load_schema(proto, out_dir):
    """The schema's protobuf module, generated with protoc into out_dir."""
    subprocess.run(["protoc", "--python_out=%s" % out_dir, "-I", os.path.dirname(proto), proto],
                   check=True)
    name = os.path.splitext(os.path.basename(proto))[0] + "_pb2"
    return _load(name, os.path.join(out_dir, name + ".py"))


sanitizer = tavimage.sanitizer


# Steps of a job besides the ROM item's (one per 8 KiB of code): files, directories and
# passes over the protected paths of the image that build() makes.
JOB_WALK_STEPS = 30


def job_seconds(binary):
    """About how long one job takes in the image that build() makes."""
    text = expect._elf_text_section(binary)[2]
    return ((text + 8191) // 8192 + JOB_WALK_STEPS) * STEP_SECONDS


FIGURES = []   # figures of the run, printed in the summary at its end


def figure(line):
    FIGURES.append(line)
    print(line, flush=True)


def wait_for(predicate, timeout, what):
    assert suites.wait_until(predicate, timeout), "timed out waiting for " + what


# ---- the image ---------------------------------------------------------------------------

def build(root, tavd, keep_samples=False, log_file_kib=1048576):
    """A fresh image at root with the agent interpreter, the test agent and the batch peer.
    Without keep_samples the sample files of the protected paths are removed, so that a job
    hashes little more than the binaries and their libraries. The log limit is raised so
    that a long run keeps every line in one day file."""
    python = os.path.realpath(sys.executable)
    tavimage.build_image(root, tavd, None,
                         extra_binaries=[(python, AGENT), (python, INTRUDER)],
                         agent_path=AGENT)
    if not keep_samples:
        for path, _, _ in tavimage.SAMPLES:
            target = root + path
            if os.path.islink(target) or os.path.isfile(target) or \
                    (os.path.exists(target) and not os.path.isdir(target)):
                os.unlink(target)
        for d in ("/system/bin/alpha", "/system/bin/beta", "/system/xbin/only"):
            shutil.rmtree(root + d, ignore_errors=True)
    os.makedirs(root + os.path.dirname(AGENT_SCRIPT), exist_ok=True)
    shutil.copy(os.path.join(E2E, "tavagent.py"), root + AGENT_SCRIPT)
    shutil.copy(os.path.join(HERE, "soakpeer.py"), root + PEER_SCRIPT)
    write_config(root, extra=["[system]", "LOG_FILE_SIZE=%d" % log_file_kib])


def write_config(root, extra=(), managed_id=MANAGED_ID, managed_version=MANAGED_VERSION):
    """The image's configuration file: tavimage's, followed by the lines of extra."""
    tavimage.write_config(root, AGENT, managed_id, managed_version)
    if extra:
        with open(root + tavimage.CONFIG_PATH, "a") as f:
            f.write("\n".join(extra) + "\n")


def data_path(root, path=""):
    return root + tavimage.DATA_DIR + path


def install_id(root):
    with open(data_path(root, ".installation/id")) as f:
        return f.read()


def log_of(root):
    return Log(data_path(root, "log/"))


# ---- the daemon --------------------------------------------------------------------------

def start(root, output, env=None):
    """tavd started in the image, with the interpreter's standard library bound in; returns
    once its capture thread (and so its session) is up."""
    stdlib = sysconfig.get_paths()["stdlib"]
    inside = "%s/lib/%s" % (PYTHON_HOME, os.path.basename(stdlib))
    env = dict(env or {})
    if "TSAN_OPTIONS" in os.environ:
        env.setdefault("TSAN_OPTIONS", os.environ["TSAN_OPTIONS"])
    d = tavimage.Daemon(root, stderr_path=output, binds=[(stdlib, inside)], env=env)
    d.start()
    tavimage.wait_capture_running(d.pid)
    return d


class Image:
    """A device image at root that the tests of a suite share; daemons run in it one after
    another."""

    def __init__(self, root, workspace, pb):
        self.root = root
        self.workspace = workspace
        self.pb = pb
        self.runs = 0
        self.log = log_of(root)

    def path(self, image_path):
        return self.root + image_path

    @contextlib.contextmanager
    def daemon(self, fd_limit=None):
        """(daemon, agent): a daemon started in the image and the test agent connected to
        it on "main"; both end with the block. With fd_limit, that descriptor limit is set
        on the daemon once it runs."""
        self.runs += 1
        daemon = start(self.root, os.path.join(self.workspace, "tavd-output-%d.txt" % self.runs))
        ag = None
        try:
            if fd_limit:
                set_fd_limit(daemon.pid, fd_limit)
            ag = agent(daemon, self.pb, os.path.join(self.workspace, "agent-stderr.txt"))
            ag.open("main")
            yield daemon, ag
        finally:
            if ag:
                ag.close()
            daemon.stop()


def in_namespace(daemon, argv):
    """Runs a host command in the daemon's mount namespace (its image mounts included);
    the image's files are then at their host paths below the image root."""
    subprocess.run(["nsenter", "--target", str(daemon.pid), "--mount", "--"] + list(argv),
                   check=True)


def agent(daemon, pb, errfile, exe=AGENT):
    return e2e.Agent(daemon, exe, pb, errfile)


def connect(ag, conn, log):
    """"connected" on the agent's connection; the reports of the info cycle that a fresh
    daemon starts then (its end as e2e.info_cycle finds it)."""
    mark = log.mark()
    ag.status(conn, "connected")
    return e2e.info_cycle(ag, conn, log, mark, INFO_TIMEOUT)


def devinfo(ag, conn, timeout=30):
    """The daemon's answer to the agent's device-information request on conn, whose queued
    frames are dropped first, as text; None when none came within timeout seconds."""
    ag.drain(conn)
    ag.req_info(conn)
    frame = ag.next_frame(conn, timeout)
    assert frame is None or frame[0] == "resp_info", frame
    return frame[1].decode() if frame else None


# A uid that owns nothing in the image, for peers that run unprivileged.
UNPRIVILEGED_UID = 65534


def spawn_as(daemon, uid, argv, env=None, **popen_args):
    """Starts argv inside the image next to tavd, as uid (the same number as gid, no
    supplementary groups); uid None runs it as the caller."""
    full = daemon.nsenter_argv(argv)
    if uid is not None:
        at = full.index("--")
        full[at:at] = ["--setuid", str(uid), "--setgid", str(uid)]
    return subprocess.Popen(full, env=env or {"PATH": "/system/bin"}, **popen_args)


def set_fd_limit(pid, soft, hard=None):
    """Sets the descriptor limit (RLIMIT_NOFILE) of a running process; without hard its
    hard limit stays, so that the soft one can be raised again."""
    if hard is None:
        hard = max(soft, fd_limit(pid)[1])
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (soft, hard)],
                   check=True)


def fd_limit(pid):
    """(soft, hard) descriptor limit of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit for process %d" % pid)


class Peer:
    """One run of an in-image batch peer (by default soakpeer.py): requests on stdin, one
    JSON reply a line. uid runs it as that user."""

    def __init__(self, daemon, exe=AGENT, errfile=None, script=PEER_SCRIPT, uid=None):
        self._err = open(errfile or os.devnull, "ab")
        self.proc = spawn_as(daemon, uid, [exe, "-S", "-B", "-u", script],
                             env={"PYTHONHOME": PYTHON_HOME, "PATH": "/system/bin"},
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=self._err)

    def send(self, op, **kw):
        kw["op"] = op
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        assert line, "the batch peer ended without an answer"
        out = json.loads(line)
        assert out.get("ok"), "batch peer: %s" % out.get("error")
        return out

    def request(self, op, **kw):
        self.send(op, **kw)
        return self.reply()

    def close(self):
        tavimage.close_process(self.proc)
        self._err.close()


# ---- readings from /proc -----------------------------------------------------------------

def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def settled_fd_count(pid, want=None, timeout=15.0):
    """The descriptor count once it has held still for a few readings (a log line keeps a
    file open for a moment); with want, waits up to timeout for that count."""
    end = time.monotonic() + timeout
    last, same = None, 0
    while True:
        n = fd_count(pid)
        same = same + 1 if n == last else 0
        last = n
        if same >= 4 and (want is None or n == want):
            return n
        if time.monotonic() > end:
            return n
        time.sleep(0.05)


class Sampler:
    """Descriptor count and resident memory of the daemon at named points."""

    def __init__(self, pid):
        self.pid = pid
        self.points = []   # (name, fds, rss KiB)

    def sample(self, name, settle=False, want_fds=None):
        fds = settled_fd_count(self.pid, want_fds) if settle else fd_count(self.pid)
        point = (name, fds, rss_kib(self.pid))
        self.points.append(point)
        print("  %-34s fds %4d   VmRSS %7d KiB" % point, flush=True)
        return point


# ---- jobs --------------------------------------------------------------------------------

def tavhex_bytes(text):
    """The bytes of a digest written with the daemon's digit table."""
    return bytes(expect.DIGITS.index(text[i]) * 16 + expect.DIGITS.index(text[i + 1])
                 for i in range(0, len(text), 2))


def expected(root, daemon, workdir):
    """The attest and measure results for the image as it is now, with the ROM item of the
    running daemon."""
    rom = expect.rom_item(root + tavimage.TAVD_PATH, daemon.pid, workdir)
    return expect.Expected(rom, expect.file_items(root, tavimage.PROTECTED_PATHS))


def run_job(ag, conn, kind, cmd, timeout=JOB_TIMEOUT, on_report=None):
    """Sends one command and collects its reports up to the end report."""
    ag.command(conn, kind, cmd)
    return collect_job(ag, conn, kind, cmd, timeout, on_report)


def collect_job(ag, conn, kind, cmd, timeout=JOB_TIMEOUT, on_report=None):
    """The reports of a job on conn up to its end report. Device-information reports of an
    info cycle that fell due (every 10 minutes, run before a pending job) are left out."""
    end_member = "ats_end" if kind == "ats_cmd" else "mes_end"
    reports = []
    while True:
        r = ag.next_report(conn, timeout)
        assert r is not None, "%s %d stopped after %d reports" % (kind, cmd, len(reports))
        if r["member"] == "dev_inf":
            continue
        reports.append(r)
        if on_report:
            on_report(r)
        if r["member"] == end_member:
            return reports


def attest_summary(reports):
    """(items, total, sum) of an attest job's reports; items as (path, attribute, sum)."""
    items = [(r["path"], r["attribute"], r["sum"]) for r in reports if r["member"] == "ats_fil"]
    end = reports[-1]
    return items, end["total"], end["sum"]


def check_attest(reports, exp, cmd):
    items, total, total_sum = attest_summary(reports)
    assert [r["cmd"] for r in reports] == [cmd] * len(reports)
    assert items == exp.attest_items()
    assert (total, total_sum) == (exp.total(), exp.attest_sum())


def check_measure(reports, exp, cmd):
    assert [r["member"] for r in reports] == ["mes_fil", "mes_end"]
    fil, end = reports
    assert (fil["cmd"], fil["sum"], fil["mac"]) == (cmd, exp.digest_sum(), exp.measure_mac(cmd))
    assert (end["cmd"], end["total"]) == (cmd, 1)


def self_consistent(reports):
    """True when an attest job's end report covers exactly the items that arrived."""
    items, total, total_sum = attest_summary(reports)
    digest = hashlib.sha1(b"".join(tavhex_bytes(s) for _, _, s in items)).digest()
    return total == len(items) and total_sum == "file:" + expect.tavhex(digest)
