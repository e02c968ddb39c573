"""The packaged daemon run as it is unpacked: a device image made with `dpkg-deb -x` of the
package (tavd at /usr/sbin/tavd with the package's configuration: data in /var/lib/tav/,
logging off), driven by the packaged tavctl installed at the package's agent path.

It runs twice: as plain root, and confined as the service unit confines it, under setpriv
with only the unit's capabilities in its bounding, inheritable, permitted and effective sets
and no new privileges, and with the unit's file mode creation mask 0077. Both runs report a network flow, the device id, an attest job and a
measure job as worked out here independently. Then each of the unit's capabilities is left
out once, to show what needs it."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

import pytest

import tavimage
from tavtest import debpkg, expect, logs, suite

JOB_TIMEOUT = 600
TAVCTL_REFUSED = 33   # tavctl's status when the daemon refuses it as not the agent
SETPRIV = "/opt/util/setpriv"              # outside the protected paths: not hashed
OWNER_ONLY = "/system/bin/owner-only.conf"  # a protected file only its owner may read
OTHER_UID = 4321
DATA = "/var/lib/tav/"
CAP_NUMBERS = {"CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_NET_RAW": 13,
               "CAP_SYS_PTRACE": 19, "CAP_SYS_ADMIN": 21}


@pytest.fixture(scope="module")
def image(deb, workspace):
    suite.need_root()
    root = os.path.join(workspace, "image")
    tavimage.build_image(root, deb=deb, extra_binaries=[(shutil.which("setpriv"), SETPRIV)])
    with open(root + OWNER_ONLY, "w") as f:
        f.write("readable by its owner alone\n")
    os.chown(root + OWNER_ONLY, OTHER_UID, OTHER_UID)
    os.chmod(root + OWNER_ONLY, 0o400)
    return root


# The runs started and not yet stopped: one daemon serves an image's data directory at a
# time (a second one ends with status 3).
LIVE = []


class Run:
    """The packaged daemon started in the image, alone or under setpriv with caps."""

    def __init__(self, root, workspace, name, caps=None):
        self.root = root
        self.workspace = workspace
        self.caps = caps
        wrapper, umask = (), 0o022
        if caps is not None:
            umask = 0o077  # the unit's UMask
            spec = ",".join(["-all"] + ["+" + c[len("CAP_"):].lower() for c in caps])
            wrapper = (SETPRIV, "--bounding-set=" + spec, "--inh-caps=" + spec,
                       "--no-new-privs", "--")
        for r in list(LIVE):
            r.stop()
        self.daemon = tavimage.Daemon(root, os.path.join(workspace, "tavd-%s.txt" % name),
                                      wrapper=wrapper, umask=umask).start()
        LIVE.append(self)
        self.agent = tavimage.image_info(root).get("agent", [tavimage.AGENT_PATH])
        # Traffic is only seen once the capture receives (slow to come under an emulator);
        # a daemon confined without CAP_NET_RAW never gets there.
        if caps is None or "CAP_NET_RAW" in caps:
            tavimage.wait_capture_running(self.daemon.pid)

    def tavctl(self, *args, timeout=JOB_TIMEOUT):
        return self.daemon.run(self.agent + [str(a) for a in args], capture_output=True,
                               timeout=timeout)

    def json(self, *args):
        r = self.tavctl("--json", *args)
        assert r.returncode == 0, r.stderr
        return [json.loads(line) for line in r.stdout.decode().splitlines()]

    def traffic(self):
        """A UDP datagram on lo in the daemon's network namespace; the flow it makes."""
        code = ("import socket\n"
                "r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind(('127.0.0.1', 0))\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 0))\n"
                "s.sendto(b'tav', r.getsockname()); r.recvfrom(16)\n"
                "print(s.getsockname()[1], r.getsockname()[1])\n")
        out = subprocess.run(["nsenter", "--target", str(self.daemon.pid), "--net", "--",
                              sys.executable, "-c", code], check=True, capture_output=True,
                             text=True).stdout.split()
        return re.compile(r"netflow:127\.0\.0\.1\|%s\|127\.0\.0\.1\|%s\|\d+\|udp" % tuple(out))

    def watch_for(self, pattern, timeout=60):
        """tavctl watch (which brings the link up) until a report's state matches."""
        p = self.daemon.spawn(self.agent + ["--json", "watch"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        states, end = [], time.monotonic() + timeout
        try:
            while time.monotonic() < end:
                ready, _, _ = select.select([p.stdout], [], [], max(0, end - time.monotonic()))
                if not ready:
                    break
                line = p.stdout.readline()
                if not line:
                    break
                state = json.loads(line).get("state", "")
                states.append(state)
                if pattern.fullmatch(state):
                    return states
        finally:
            tavimage.end_process(p.pid)
            p.wait()
        raise AssertionError("no report matched %s; got %s" % (pattern.pattern, states))

    def expected(self):
        rom = expect.rom_item(self.root + tavimage.DEB_TAVD_PATH, self.daemon.pid,
                              self.workspace)
        return expect.Expected(rom, expect.file_items(self.root, tavimage.PROTECTED_PATHS))

    def status(self):
        with open("/proc/%d/status" % self.daemon.pid) as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)

    def packet_sockets(self):
        with open("/proc/%d/net/packet" % self.daemon.pid) as f:
            return len(f.read().splitlines()) - 1

    def stop(self):
        self.daemon.stop()
        if self in LIVE:
            LIVE.remove(self)


def cap_mask(caps):
    return sum(1 << CAP_NUMBERS[c] for c in caps)


@pytest.fixture(scope="module", params=["root", "confined"])
def run(request, image, workspace, unit):
    caps = debpkg.unit_capabilities(unit) if request.param == "confined" else None
    r = Run(image, workspace, request.param, caps)
    yield r
    r.stop()


# Each test of a run relies on the ones before it: the first brings the link up.

def test_a_flow_on_lo_is_reported_in_the_first_info_cycle(run):
    run.watch_for(run.traffic())


def test_devinfo_is_the_managed_and_the_installation_id(run):
    with open(run.root + DATA + ".installation/id") as f:
        install_id = f.read()
    assert run.json("devinfo") == [{"member": "resp_info",
                                    "text": "managed_id:0,installation_id:" + install_id}]


def test_attest_job_runs_to_its_end_with_every_item(run):
    expected = run.expected()
    job = [r for r in run.json("--cmd", 777, "attest") if r["member"] != "dev_inf"]
    assert [(r["path"], r["attribute"], r["sum"]) for r in job[:-1]] == \
        expected.attest_items()
    assert OWNER_ONLY in [r["path"] for r in job[:-1]]
    end = job[-1]
    assert (end["member"], end["cmd"], end["total"], end["sum"]) == \
        ("ats_end", 777, expected.total(), expected.attest_sum())


def test_measure_job_gives_the_sum_and_the_mac(run):
    expected = run.expected()
    fil, end = [r for r in run.json("--cmd", 778, "measure") if r["member"] != "dev_inf"]
    assert (fil["member"], fil["sum"], fil["mac"]) == \
        ("mes_fil", expected.digest_sum(), expected.measure_mac(778))
    assert (end["member"], end["cmd"], end["total"]) == ("mes_end", 778, 1)


def test_data_directory_is_the_packaged_one_and_only_evidence_is_logged(run):
    data = run.root + DATA
    assert sorted(os.listdir(data)) == [".installation", "log", "tmp"]
    # The packaged daemon signs: its key is made beside the id.
    assert sorted(os.listdir(data + ".installation")) == ["id", "key"]
    # The packaged configuration switches the trace off (TAV_DEBUG = 0): the start, the
    # settings in force, the signing key, the jobs above and their ends are on record all
    # the same, and no line of the trace.
    messages = logs.Log(data + "log/").messages()
    for start in ("serving the security agent ", "signing key made in ",
                  "reports are signed, public key ed25519:",
                  "settings from %s: TAV_DATA=%s " % (tavimage.DEB_CONFIG_PATH, DATA)):
        assert [m for m in messages if m.startswith(start)], (start, messages[:20])
    assert "ats_end - cmd: 0x%x" % 777 in messages and "mes_end - cmd: 0x%x" % 778 in messages
    assert [m for m in messages if m.startswith("ats_fil - ")] == []
    assert "client informs connect" not in messages


def test_confined_daemon_holds_only_the_unit_capabilities(run):
    if run.caps is None:
        pytest.skip("the daemon runs as plain root here")
    status = run.status()
    mask = cap_mask(run.caps)
    for field in ("CapBnd", "CapPrm", "CapEff"):
        assert int(status[field], 16) == mask, (field, status[field])
    assert int(status["CapAmb"], 16) == 0
    assert status["NoNewPrivs"] == "1"
    assert status["Umask"] == "0077"
    assert run.packet_sockets() >= 1, "the capture has no packet socket"


# ---- each capability is needed -----------------------------------------------------------------
# Two more runs: one without CAP_SYS_PTRACE, and one without both CAP_NET_RAW and
# CAP_DAC_READ_SEARCH, whose uses (the packet socket, reading a file of another owner) do not
# depend on each other and are shown by one attest job.

def _ptrace_is_needed(r):
    """The peer's executable link cannot be read: the agent is refused."""
    assert r.tavctl("--timeout", 3, "devinfo", timeout=60).returncode == TAVCTL_REFUSED


def _net_raw_and_dac_read_search_are_needed(r):
    """The file only its owner may read is not hashed as it is; and once the job has run
    (so the session and with it the capture are set up) the daemon's network namespace
    holds no packet socket."""
    want = [i for i in r.expected().attest_items() if i[0] == OWNER_ONLY]
    got = [(x["path"], x["attribute"], x["sum"]) for x in r.json("--cmd", 780, "attest")
           if x.get("path") == OWNER_ONLY]
    assert got != want
    assert r.packet_sockets() == 0


WITHOUT = [(("CAP_SYS_PTRACE",), _ptrace_is_needed),
           (("CAP_NET_RAW", "CAP_DAC_READ_SEARCH"), _net_raw_and_dac_read_search_are_needed)]


@pytest.mark.parametrize("left_out,check", WITHOUT, ids=lambda v: "-".join(v)
                         if isinstance(v, tuple) else "")
def test_without_a_unit_capability_its_use_fails(left_out, check, image, workspace, unit):
    caps = debpkg.unit_capabilities(unit)
    assert sorted(caps) == sorted(c for w, _ in WITHOUT for c in w), \
        "a capability of the unit has no check here"
    r = Run(image, workspace, "without-" + "-".join(left_out),
            [c for c in caps if c not in left_out])
    try:
        check(r)
    finally:
        r.stop()
