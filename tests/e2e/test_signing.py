"""Signed evidence ([attestation] SIGN = ed25519), end to end, in one daemon run.

An independent verifier here (the cryptography package's Ed25519, the chain of SHA-256
worked out from the received frames) accepts the daemon's first info cycle and a signed
attest and measure job of the test agent, each with a fresh challenge, and the device
information names the key that `tavctl key --data` reads from the key file. Then tavctl
with --key through a relay between it and the daemon: the untouched jobs are verified,
and each kind of tampering (a byte altered, a report dropped, two swapped, the seal
stripped, an older job of the same time_ms replayed) is named by the verdict with exit
bit 16. At the end the daemon starts again over the same data directory and `tavctl key`
reads the same key from its device report."""

import hashlib
import json
import os
import secrets
import shutil
import struct
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import tavimage
from tavtest import daemons, images, layout, schema

HERE = os.path.dirname(os.path.abspath(__file__))
SHA1_ONLY_PROTO = os.path.join(HERE, "..", "support", "sha1_schema", "tav_sha1_only.proto")
SETTINGS = {"SIGN": "ed25519", "STEP_BUDGET_MS": "50"}
JOB_TIMEOUT = 600
FORGED = 16
RELAY_SOCKET = "/dev/socket/sealrelay"
RELAY_SCRIPT = layout.peer_script("sealrelay.py")
RECORD = "/data/sealrelay-record.json"
DOMAIN = b"tavd-evidence-v1"


@pytest.fixture(scope="module")
def daemon(runner, image):
    shutil.copyfile(os.path.join(HERE, "sealrelay.py"), image.root + RELAY_SCRIPT)
    d = runner.start(layout.AGENT_PYTHON, attestation=SETTINGS)
    yield d
    d.stop()
    assert daemons.output(d) == "", "the daemon wrote to its output (a sanitizer report?)"


@pytest.fixture(scope="module")
def key(daemon):
    """The public key, read by tavctl from the key file as root on the device."""
    r = daemons.tavctl_in(daemon, "key", "--data", tavimage.DATA_DIR, timeout=60)
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode().strip()
    assert text.startswith("ed25519:") and len(text) == 8 + 64, text
    return text


def sha256(data):
    return hashlib.sha256(data).digest()


def verify_run(pb, key_text, payloads, seal_payload, code, cmd, challenge):
    """The independent check: places 1..n in order, the chain over the frames as received,
    the Ed25519 signature over the identity; raises when anything does not hold."""
    chain = bytes(32)
    for i, payload in enumerate(payloads):
        m = pb.Message.FromString(payload)
        assert (m.seq, m.code) == (i + 1, code), (i, m)
        chain = sha256(chain + payload)
    seal = pb.Message.FromString(seal_payload)
    assert (seal.WhichOneof("data"), seal.code, seal.seq) == ("seal", code, 0)
    s = seal.seal
    assert (s.cmd, s.challenge, s.count) == (cmd, challenge, len(payloads))
    iid = s.install_id.encode()
    message = (DOMAIN + bytes([len(iid)]) + iid + struct.pack("<IQ", code, cmd) +
               bytes([len(challenge)]) + challenge + struct.pack("<I", len(payloads)) + chain)
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(key_text[8:])).verify(s.signature, message)
    return s


def command(pb, kind, cmd, challenge):
    m = pb.Message(domain=1, time_ms=cmd)
    getattr(m, kind).challenge = challenge
    return m.SerializeToString()


def next_run(agent, conn, code):
    """(payloads, seal payload) of the next signed run of this code on conn."""
    payloads = []
    while True:
        frame = agent.next_frame(conn, JOB_TIMEOUT)
        assert frame is not None, "the run stopped after %d reports" % len(payloads)
        name, payload = frame
        if name != "soc_ul":
            continue
        m = agent.pb.Message.FromString(payload)
        if m.code != code:
            continue
        if m.WhichOneof("data") == "seal":
            return payloads, payload
        payloads.append(payload)


@pytest.fixture(scope="module")
def runs(daemon, make_agent, image):
    """The test agent's signed runs: the first info cycle, an attest and a measure job."""
    agent = make_agent(daemon)
    agent.open("s")
    agent.status("s", "connected")
    out = {"info": next_run(agent, "s", 0) + (0, None, b"")}
    for kind, code, cmd in (("ats_cmd", 1, 0x5160_0000_0001), ("mes_cmd", 2, 0x5160_0000_0002)):
        challenge = secrets.token_bytes(32)
        agent.send("s", "soc_dl", command(agent.pb, kind, cmd, challenge))
        out[kind] = next_run(agent, "s", code) + (code, cmd, challenge)
    agent.close_conn("s")
    return out


@pytest.mark.parametrize("which", ["ats_cmd", "mes_cmd"])
def test_an_independent_verifier_accepts_each_signed_job(runs, pb, key, image, which):
    payloads, seal, code, cmd, challenge = runs[which]
    s = verify_run(pb, key, payloads, seal, code, cmd, challenge)
    assert s.install_id == image.install_id()
    last = pb.Message.FromString(payloads[-1]).WhichOneof("data")
    assert last == ("ats_end" if which == "ats_cmd" else "mes_end")


def test_the_info_cycle_is_signed_and_names_the_key(runs, pb, key):
    payloads, seal, _, _, _ = runs["info"]
    reports = [pb.Message.FromString(p) for p in payloads]
    assert reports and all(r.WhichOneof("data") == "dev_inf" for r in reports)
    assert {r.dev_inf.key for r in reports} == {key}
    cycle_start = pb.Message.FromString(seal).seal.cmd
    verify_run(pb, key, payloads, seal, 0, cycle_start, b"")


def test_the_schema_before_the_signing_fields_reads_signed_reports(runs, pb):
    old_pb = schema.load(SHA1_ONLY_PROTO)
    for which in ("info", "ats_cmd", "mes_cmd"):
        for payload in runs[which][0]:
            new, old = pb.Message.FromString(payload), old_pb.Message.FromString(payload)
            assert old.WhichOneof("data") == new.WhichOneof("data")
            assert old.time_ms == new.time_ms


def test_the_key_file_is_private(daemon, image):
    path = image.root + tavimage.DATA_DIR + ".installation/key"
    st = os.lstat(path)
    assert (st.st_mode & 0o7777, st.st_size) == (0o600, 32)


# ---- tavctl --key through a relay --------------------------------------------------------

def relayed(daemon, mode, *args):
    """tavctl with args through a relay in mode; the CompletedProcess."""
    relay = daemon.spawn([layout.AGENT_PYTHON, "-S", "-B", "-u", RELAY_SCRIPT, RELAY_SOCKET,
                          tavimage.SOCKET_PATH, mode, RECORD],
                         env=layout.program_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert relay.stdout.readline() == b"ready\n"
        return daemons.tavctl_in(daemon, "--socket", RELAY_SOCKET, *args, timeout=JOB_TIMEOUT)
    finally:
        tavimage.close_process(relay)


def findings(r):
    return [line for line in r.stdout.decode().splitlines() if line.startswith("finding")]


def test_tavctl_verifies_untouched_evidence(daemon, runs, key, image):
    r = relayed(daemon, "pass", "--cmd", 0x5161_0000_0001, "attest", "--key", key)
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    assert findings(r) == []
    assert out.endswith("evidence  verified\n"), out
    # The same with --json: the seal is a report, the verdict one object after it.
    r = relayed(daemon, "pass", "--json", "--cmd", 0x5161_0000_0002, "measure", "--key", key)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    *_, seal, verdict = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert (seal["member"], seal["cmd"], seal["count"]) == ("seal", 0x5161_0000_0002, 2)
    assert verdict == {"member": "evidence", "verified": True, "key": key, "installation": image.install_id(),
                       "reports": 2, "sealed": 2, "findings": []}


# A job whose items did not all arrive, in their order, has failed as well.
INCOMPLETE = 34

# Each relay's tampering, the finding tavctl names for it and the status it exits with.
TAMPERING = [
    ("alter", "finding   forged or altered", FORGED),
    ("drop", "finding   dropped: 1 of the run's reports did not arrive", FORGED | INCOMPLETE),
    ("swap", "finding   reordered", FORGED | INCOMPLETE),
    ("strip", "finding   unsigned: no seal followed the run's end", FORGED),
]


@pytest.mark.parametrize("mode,finding,status", TAMPERING, ids=[m for m, _, _ in TAMPERING])
def test_tavctl_names_each_tampering(daemon, runs, key, mode, finding, status):
    r = relayed(daemon, mode, "attest", "--key", key)
    out = r.stdout.decode()
    assert r.returncode == status, out + r.stderr.decode()
    assert any(f.startswith(finding) for f in findings(r)), out
    assert out.endswith("evidence  failed\n"), out


def test_tavctl_names_a_replayed_older_job(daemon, runs, key):
    """The relay keeps a job, then answers a later command of the same time_ms with it."""
    cmd = 0x5161_0000_0003
    first = relayed(daemon, "record", "--cmd", cmd, "attest", "--key", key)
    assert first.returncode == 0, first.stdout.decode() + first.stderr.decode()
    r = relayed(daemon, "replay", "--cmd", cmd, "attest", "--key", key)
    out = r.stdout.decode()
    assert r.returncode == FORGED, out + r.stderr.decode()
    assert any(f.startswith("finding   replayed: the seal answers command %d" % cmd) for f in findings(r)), out


def test_a_key_that_is_not_the_devices_fails_every_run(daemon, runs):
    other = "ed25519:" + "ab" * 32
    r = relayed(daemon, "pass", "measure", "--key", other)
    assert r.returncode == FORGED, r.stdout.decode()
    assert any(f.startswith("finding   forged or altered") for f in findings(r))


def restarted(runner, daemon):
    """The daemon started afresh over the same data directory: its first info cycle (with
    the key) comes as soon as an agent says it is connected."""
    daemon.stop()
    return runner.start(layout.AGENT_PYTHON, attestation=SETTINGS)


# The last tests of the module: each starts the daemon again.
def test_after_a_restart_devinfo_checks_the_signed_info_cycle(runner, daemon, image, key):
    d = restarted(runner, daemon)
    try:
        r = relayed(d, "pass", "devinfo", "--key", key)
        out = r.stdout.decode()
        assert r.returncode == 0, out + r.stderr.decode()
        # The device id text and the cycle's reports, in the order they came.
        assert "managed_id:%s,installation_id:%s" % (images.MANAGED_ID, image.install_id()) in out.splitlines(), out
        assert findings(r) == [] and out.endswith("evidence  verified\n"), out
    finally:
        d.stop()
    assert daemons.output(d) == ""


def test_after_a_restart_tavctl_key_reads_the_same_key_from_the_device_report(runner, daemon, key):
    d = restarted(runner, daemon)
    try:
        r = relayed(d, "pass", "key")
        assert (r.returncode, r.stdout.decode()) == (0, key + "\n"), r.stderr
    finally:
        d.stop()
    assert daemons.output(d) == ""
