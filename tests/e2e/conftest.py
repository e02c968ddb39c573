"""Fixtures of the end-to-end tests: the device image, the daemon running in it, the test
agent inside the image and its counterpart here, the reports decoded with a protobuf module
generated from the schema, and the daemon's log."""

import binascii
import collections
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import suites  # noqa: E402
import tavimage  # noqa: E402

import expect  # noqa: E402

PYTHON_HOME = "/opt/python"
AGENT_PYTHON = PYTHON_HOME + "/bin/python3"     # the configured agent in the agent session
INTRUDER_PYTHON = PYTHON_HOME + "/bin/intruder"  # the same interpreter at another path
AGENT_SCRIPT = "/opt/tavtest/tavagent.py"
OTHER_TAVCTL = "/opt/other/tavctl"               # tavctl at a path that is not the agent's
MANAGED_ID = "e2e-device-7"
MANAGED_VERSION = "9.8.7"
MEASURE_CMD = 0x5566_0000_1234  # the identity of the measure commands of both sessions
# A file under a protected path whose name is no text: bytes that are not UTF-8, a bar that
# would pass for the attribute text's separator, a backslash and control bytes.
ODD_FILE = b"/system/bin/odd-\xff\xfe\xc3|mode:0\\x\x01\x7f"
ODD_FILE_CONTENT = b"a file with an odd name\n"


def pytest_addoption(parser):
    suites.add_options(parser, "--tavd", "--tavctl", "--proto", "--workdir")


@pytest.fixture(scope="session")
def root_user():
    suites.need_root()


@pytest.fixture(scope="session")
def pb(request):
    """The schema's protobuf module, generated here with protoc."""
    proto = suites.option(request.config, "proto")
    name = os.path.splitext(os.path.basename(proto))[0] + "_pb2"
    with tempfile.TemporaryDirectory(prefix="e2e-pb-") as out:
        subprocess.run(["protoc", "--python_out=%s" % out, "-I", os.path.dirname(proto), proto],
                       check=True)
        spec = importlib.util.spec_from_file_location(name, os.path.join(out, name + ".py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def workspace(request, root_user):
    yield from suites.workspace(request.config, "e2e-")


class Image:
    """The device image shared by every test, with its expected file items."""

    def __init__(self, root, tavd, tavctl, workspace):
        self.root = root
        self.tavd = tavd
        self.tavctl = tavctl
        self.workspace = workspace
        self.files = expect.file_items(root, tavimage.PROTECTED_PATHS)
        self._roms = {}

    def expected(self, daemon):
        """The expected attest and measure results for a running daemon: the ROM item's
        address is where the kernel placed the code of that process."""
        if daemon.pid not in self._roms:
            self._roms[daemon.pid] = expect.rom_item(self.root + tavimage.TAVD_PATH,
                                                     daemon.pid, self.workspace)
        return expect.Expected(self._roms[daemon.pid], self.files)

    def install_id(self):
        path = self.root + tavimage.DATA_DIR + ".installation/id"
        with open(path) as f:
            return f.read()

    def log(self):
        return Log(self.root + tavimage.DATA_DIR + "log/")


@pytest.fixture(scope="session")
def image(request, workspace):
    return make_image(request, workspace)


def make_image(request, workspace):
    """A fresh device image at image/ of workspace, where its daemons' outputs go too."""
    tavd = suites.option(request.config, "tavd")
    tavctl = suites.option(request.config, "tavctl")
    root = os.path.join(workspace, "image")
    python = os.path.realpath(sys.executable)
    tavimage.build_image(root, tavd, tavctl,
                         extra_binaries=[(python, AGENT_PYTHON), (python, INTRUDER_PYTHON),
                                         (tavctl, OTHER_TAVCTL)],
                         agent_path=AGENT_PYTHON, managed_id=MANAGED_ID,
                         managed_version=MANAGED_VERSION)
    os.makedirs(root + os.path.dirname(AGENT_SCRIPT))
    shutil.copy(os.path.join(HERE, "tavagent.py"), root + AGENT_SCRIPT)
    with open(os.fsencode(root) + ODD_FILE, "wb") as f:
        f.write(ODD_FILE_CONTENT)
    return Image(root, tavd, tavctl, workspace)


# The agent thread's pause for the daemons of this suite: a test build of tavd (see
# TAV_TEST_STEP_PAUSE) steps four times as often, so that its jobs take a quarter of the
# time; a Release build ignores the variable and keeps its 200 ms. Nothing here depends
# on the pace but how long the waits for jobs last.
DAEMON_ENV = {"TAV_TEST_STEP_PAUSE_US": "50000"}


class DaemonRunner:
    """Starts tavd in the image with a given agent configured; stops what it started."""

    def __init__(self, image):
        self.image = image
        self.daemons = []

    def start(self, agent_path, attestation=None):
        """attestation: settings of the configuration's [attestation] section."""
        tavimage.write_config(self.image.root, agent_path, MANAGED_ID, MANAGED_VERSION,
                              attestation=attestation)
        stdlib = sysconfig.get_paths()["stdlib"]
        inside = "%s/lib/%s" % (PYTHON_HOME, os.path.basename(stdlib))
        n = len(self.daemons)
        d = tavimage.Daemon(self.image.root,
                            stderr_path=os.path.join(self.image.workspace,
                                                     "tavd-output-%d.txt" % n),
                            binds=[(stdlib, inside)], env=DAEMON_ENV)
        d.start()
        self.daemons.append(d)
        # The capture thread has its packet socket open once the session exists.
        tavimage.wait_capture_running(d.pid)
        return d

    def stop_all(self):
        for d in self.daemons:
            d.stop()


@pytest.fixture(scope="session")
def runner(image):
    r = DaemonRunner(image)
    yield r
    r.stop_all()


def daemon_output(daemon):
    """What tavd wrote to stdout and stderr (sanitizer reports land here)."""
    try:
        with open(daemon.stderr_path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# ---- the test agent's counterpart ------------------------------------------------------------

class Agent:
    """Drives tavagent.py running inside the image with the interpreter at exe."""

    def __init__(self, daemon, exe, pb, errfile):
        self.pb = pb
        self._err = open(errfile, "ab")
        self.proc = daemon.spawn([exe, "-S", "-B", "-u", AGENT_SCRIPT],
                                 env={"PYTHONHOME": PYTHON_HOME, "PATH": "/system/bin"},
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=self._err)
        self._cv = threading.Condition()
        self._replies = {}
        self._frames = collections.defaultdict(collections.deque)
        self.bad = []       # badframe events: the daemon wrote something that is no frame
        self.eofs = []
        self._seq = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pid = self.request("pid")["pid"]

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self._cv:
                if "seq" in ev:
                    self._replies[ev["seq"]] = ev
                elif ev["ev"] == "frame":
                    self._frames[ev["conn"]].append(
                        (ev["name"], binascii.unhexlify(ev["payload"]), time.monotonic()))
                elif ev["ev"] == "badframe":
                    self.bad.append(ev)
                elif ev["ev"] == "eof":
                    self.eofs.append(ev["conn"])
                self._cv.notify_all()
        with self._cv:
            self._replies["gone"] = True
            self._cv.notify_all()

    def request(self, op, timeout=60, **kw):
        self._seq += 1
        seq = self._seq
        kw.update(op=op, seq=seq)
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()
        with self._cv:
            ok = self._cv.wait_for(lambda: seq in self._replies or "gone" in self._replies,
                                   timeout)
            assert ok and seq in self._replies, "the test agent did not answer %r" % op
            reply = self._replies.pop(seq)
        assert reply["ok"], "test agent: %s failed: %s" % (op, reply.get("error"))
        return reply

    # -- sending --
    def open(self, conn):
        self.request("open", conn=conn)

    def close_conn(self, conn):
        self.request("close", conn=conn)

    def send(self, conn, name, payload):
        self.request("send", conn=conn, name=name, payload=payload.hex())

    def raw(self, conn, data):
        self.request("raw", conn=conn, data=data.hex())

    def status(self, conn, word):
        self.send(conn, "client_conn_status", word.encode())

    def command(self, conn, kind, cmd, type_=0):
        self.send(conn, "soc_dl", command_bytes(self.pb, kind, cmd, type_))

    def req_info(self, conn, payload=b"req_devinfo"):
        self.send(conn, "req_info", payload)

    # -- receiving --
    def next_frame(self, conn, timeout):
        """(name, payload) of the next frame on conn, or None after timeout seconds."""
        with self._cv:
            if not self._cv.wait_for(lambda: self._frames[conn], timeout):
                return None
            name, payload, _ = self._frames[conn].popleft()
            return name, payload

    def next_report(self, conn, timeout, undecodable=None):
        """The next report on conn, decoded; None after timeout seconds. With a list as
        undecodable, a report that does not decode is added to it (as its error text) and
        passed over instead of failing the test at once."""
        while True:
            frame = self.next_frame(conn, timeout)
            if frame is None:
                return None
            name, payload = frame
            assert name == "soc_ul", "expected a report, got a %r frame" % name
            try:
                return decode_report(self.pb, payload)
            except AssertionError as err:
                if undecodable is None:
                    raise
                undecodable.append(str(err))

    def quiet(self, conn, seconds=None):
        """The frames that arrive on conn within the next seconds, by default a quiet
        window (normally none)."""
        time.sleep(quiet_window() if seconds is None else seconds)
        with self._cv:
            got = [(n, p) for n, p, _ in self._frames[conn]]
            self._frames[conn].clear()
            return got

    def drain(self, conn):
        with self._cv:
            self._frames[conn].clear()

    def close(self):
        tavimage.close_process(self.proc)
        self._err.close()


def command_bytes(pb, kind, cmd, type_=0):
    m = pb.Message(domain=1, time_ms=cmd)
    getattr(m, kind).SetInParent()
    getattr(m, kind).type = type_
    return m.SerializeToString()


def tavctl_in(daemon, *args, timeout=600):
    """Runs the image's tavctl (installed as the agent) next to daemon, output captured."""
    return daemon.run([tavimage.AGENT_PATH] + [str(a) for a in args], capture_output=True,
                      timeout=timeout)


def verdict_of(r):
    """The verdict object of a tavctl --json run: its last line."""
    return json.loads(r.stdout.decode().splitlines()[-1])


def decode_report(pb, payload):
    """A report as a plain dict: member, header fields and the member's fields. A report
    that the protobuf runtime refuses (it checks that strings are UTF-8) fails the test."""
    from google.protobuf.message import DecodeError
    try:
        m = pb.Message.FromString(payload)
    except DecodeError as err:
        raise AssertionError("report does not decode (%s): %s" % (err, payload.hex()))
    member = m.WhichOneof("data")
    out = {"member": member, "domain": m.domain, "code": m.code, "time_ms": m.time_ms}
    if member:
        sub = getattr(m, member)
        for f in sub.DESCRIPTOR.fields:
            out[f.name] = getattr(sub, f.name)
    return out


@pytest.fixture(scope="session")
def shared():
    """Results of the agent session that the tavctl session compares with."""
    return {}


@pytest.fixture(scope="session")
def make_agent(pb, image):
    agents = []

    def make(daemon, exe=AGENT_PYTHON):
        a = Agent(daemon, exe, pb, os.path.join(image.workspace, "agent-stderr.txt"))
        agents.append(a)
        return a
    yield make
    for a in agents:
        a.close()


# ---- the daemon's log --------------------------------------------------------------------

LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)\] (.*)$")


class Log:
    """The day files of the log directory, read as the daemon wrote them."""

    def __init__(self, directory):
        self.directory = directory

    def files(self):
        # Oldest first: a day's earlier overflow file (".scr.1"), then its overflow file
        # (".scr"), then the day file itself.
        def age(f):
            m = re.match(r"(.*?\.txt)(\.scr(\.1)?)?$", f)
            return (m.group(1), {".scr.1": 0, ".scr": 1}.get(m.group(2), 2))
        return sorted(glob.glob(self.directory + "tav-log-*.txt*"), key=age)

    def lines(self):
        out = []
        for path in self.files():
            with open(path, "rb") as f:
                out += f.read().decode("utf-8", "replace").split("\n")
        return out

    def messages(self):
        """The message of every non-empty line, without its time stamp."""
        return [m.group(3) for m in map(LINE.match, self.lines()) if m]

    def mark(self):
        return len(self.messages())

    def since(self, mark):
        return self.messages()[mark:]

    def wait_for(self, mark, pattern, timeout=10, at_least=1):
        """The messages since mark that match pattern, waiting up to timeout seconds for
        at_least of them. The daemon serves its connections in no promised order, so a
        line that another connection's frame causes may come after the answer the test
        waited for."""
        found = []

        def enough():
            found[:] = matching(self.since(mark), pattern)
            return len(found) >= at_least
        suites.wait_until(enough, timeout)
        return found


# ---- the daemon's pace -------------------------------------------------------------------

# The agent thread's pause between two steps: every hook call, report and job advance waits
# for the next step. The windows below are sized in steps of this, the real pause, also
# where a test build steps faster (DAEMON_ENV): a window never shrinks.
STEP_SECONDS = 0.2
# The line of the flows' service when it has reported its last entry of an info cycle; that
# entry's report is logged and published in the same step.
INFO_CYCLE_END = "service netfilter report finished."
# The line each device-information report is logged with as it is published.
INFO_REPORT = r"dev_inf - state: .*"


wait_until = suites.wait_until


def quiet_window(steps=5):
    """Seconds to watch for something that must not happen: long enough for the daemon's
    agent thread to take the given number of steps."""
    return steps * STEP_SECONDS


def info_cycle_published(messages):
    """The number of reports of the info cycle in messages (the log since just before the
    cycle began) once its end is on record, else None: the flows' service logged its last
    entry and that entry's report was logged as it went out."""
    try:
        end = messages.index(INFO_CYCLE_END)
    except ValueError:
        return None
    reports = [i for i, m in enumerate(messages) if re.fullmatch(INFO_REPORT, m)]
    last = next((i for i in reports if i > end), None)
    if last is None:
        return None
    return len([i for i in reports if i <= last])


def info_cycle(agent, conn, log, mark, timeout, flows=False, undecodable=None):
    """The reports on conn of the info cycle that began after mark, within timeout seconds.
    The cycle ends once the log shows the flows' service finished and the cycle's reports
    are in (see info_cycle_published). With flows, the cycle is known to have flows to
    report and must end so; without, a cycle that gives no such end (no flow, or no log
    written) ends when a quiet window passes after its last report."""
    reports, last = [], None
    deadline = time.monotonic() + timeout
    while True:
        want = info_cycle_published(log.since(mark)) if log else None
        if want is not None and len(reports) >= want:
            return reports
        now = time.monotonic()
        if want is None and not flows and reports and now - last >= quiet_window():
            return reports
        assert now < deadline, "the info cycle did not end within %g s (%d reports)" % (
            timeout, len(reports))
        r = agent.next_report(conn, 0.1, undecodable)
        if r is not None:
            reports.append(r)
            last = time.monotonic()


def count(messages, text):
    return sum(1 for m in messages if m == text)


def matching(messages, pattern):
    rx = re.compile(pattern)
    return [m for m in messages if rx.fullmatch(m)]
