"""SHA-256 beside SHA-1 ([attestation] DIGESTS = sha1,sha256), end to end.

A daemon on the suite's image, driven by the test agent: every attest item carries the
SHA-256 of its bytes (checked against hashlib over the image's files and the daemon's
loaded code), the end report and the measure result the SHA-256 sum and MAC worked out
here by the same rules as the SHA-1 ones; a decoder built from the schema before the
SHA-256 fields reads the same reports and skips those fields. Then the verifier on an
image of its own: a baseline made with --digests sha1,sha256, attest --baseline and
measure --root on the healthy image (both digests compared and named) and after one
changed byte (both digests differ)."""

import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest

import tavimage
from tavtest import daemons, expect, layout, schema

JOB_TIMEOUT = 600
# Exit statuses of a verdict: 8 and a bit for each kind found (1 added, 2 missing, 4 changed).
ITEMS_CHANGED = 8 | 4
HERE = os.path.dirname(os.path.abspath(__file__))
SHA1_ONLY_PROTO = os.path.join(HERE, "..", "support", "sha1_schema", "tav_sha1_only.proto")
# Both digests, and jobs that go on within a step for up to 50 ms, so that each job here
# takes a few seconds rather than one step of the agent loop per file.
SETTINGS = {"DIGESTS": "sha1,sha256", "STEP_BUDGET_MS": "50"}
ATTEST_CMD = 0x256_0000_0001
MEASURE_CMD = 0x256_0000_0002
DIGEST_MEMBERS = ("ats_fil", "ats_end", "mes_fil")


def sha256(data):
    return hashlib.sha256(data).digest()


def sha256_hex(data):
    """The text of a SHA-256 field: the usual lowercase hex, not the SHA-1 digit table."""
    return hashlib.sha256(data).hexdigest()


# ---- a daemon with SHA-256 on, driven by the test agent ------------------------------------

@pytest.fixture(scope="module")
def daemon(runner):
    d = runner.start(layout.AGENT_PYTHON, attestation=SETTINGS)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def expected(image, daemon):
    return image.expected(daemon)


def run_job(agent, kind, cmd, last):
    """(decoded reports, raw payloads) of one job, from its command to its `last` report."""
    agent.drain("s")
    agent.command("s", kind, cmd)
    reports, payloads = [], []
    while True:
        frame = agent.next_frame("s", JOB_TIMEOUT)
        assert frame is not None, "the %s job stopped after %d reports" % (kind, len(reports))
        name, payload = frame
        assert name == "soc_ul"
        r = schema.decode_report(agent.pb, payload)
        if r["member"] == "dev_inf":
            continue
        reports.append(r)
        payloads.append(payload)
        if r["member"] == last and r["cmd"] == cmd:
            return reports, payloads


@pytest.fixture(scope="module")
def jobs(daemon, make_agent):
    agent = make_agent(daemon)
    agent.open("s")
    agent.status("s", "connected")
    attest = run_job(agent, "ats_cmd", ATTEST_CMD, "ats_end")
    measure = run_job(agent, "mes_cmd", MEASURE_CMD, "mes_end")
    return {"attest": attest, "measure": measure}


def test_every_item_carries_the_sha256_of_its_bytes(jobs, expected):
    reports, _ = jobs["attest"]
    items = [(r["path"], r["attribute"], r["sum"], r["sum256"]) for r in reports[:-1]]
    assert all(r["member"] == "ats_fil" and r["cmd"] == ATTEST_CMD for r in reports[:-1])
    want = [(p, a, expect.tavhex(d), sha256_hex(data)) for p, a, d, data in expected.items]
    for i, (got, exp) in enumerate(zip(items, want)):
        assert got == exp, "item %d" % i
    assert len(items) == len(want)


def test_the_end_report_sums_the_items_sha256_digests(jobs, expected):
    end = jobs["attest"][0][-1]
    assert (end["member"], end["cmd"], end["total"]) == ("ats_end", ATTEST_CMD, expected.total())
    assert end["sum"] == expected.attest_sum()
    digests = b"".join(sha256(data) for _, _, _, data in expected.items)
    assert end["sum256"] == "file:" + sha256_hex(digests)


def test_the_measure_result_carries_the_sha256_sum_and_mac(jobs, expected):
    fil, end = jobs["measure"][0]
    assert (fil["member"], fil["cmd"], end["member"], end["total"]) == \
        ("mes_fil", MEASURE_CMD, "mes_end", 1)
    assert (fil["sum"], fil["mac"]) == (expected.digest_sum(), expected.measure_mac(MEASURE_CMD))
    data = [d for _, _, _, d in expected.items]
    assert fil["sum256"] == sha256_hex(b"".join(sha256(d) for d in data))
    assert fil["mac256"] == sha256_hex(MEASURE_CMD.to_bytes(8, "little") + b"".join(data))


@pytest.fixture(scope="module")
def pb_sha1_only():
    """The messages of the schema before the SHA-256 fields."""
    return schema.load(SHA1_ONLY_PROTO)


def test_the_schema_before_the_new_fields_reads_the_reports_and_skips_them(jobs, pb, pb_sha1_only):
    payloads = jobs["attest"][1] + jobs["measure"][1]
    for payload in payloads:
        new = pb.Message.FromString(payload)
        old = pb_sha1_only.Message.FromString(payload)
        member = new.WhichOneof("data")
        assert old.WhichOneof("data") == member
        known = {f.name: v for f, v in getattr(old, member).ListFields()}
        assert "sum256" not in known and "mac256" not in known
        for name, value in known.items():
            assert getattr(getattr(new, member), name) == value, (member, name)
        # What the old decoder keeps is the report without its SHA-256 fields.
        old.DiscardUnknownFields()
        if member in DIGEST_MEMBERS:
            getattr(new, member).ClearField("sum256")
            if member == "mes_fil":
                new.mes_fil.ClearField("mac256")
        assert old.SerializeToString() == new.SerializeToString(), member


# ---- the verifier with SHA-256 ---------------------------------------------------------------

BASELINE_INSIDE = "/opt/verify/baseline256.json"   # outside the protected paths: not scanned
GOLDEN_INSIDE = "/opt/golden"                       # the pristine image, bound read-only
CHANGED = "/system/bin/alpha/a.txt"


@pytest.fixture(scope="module")
def device(image):
    """(image root, baseline file, running daemon, its expected results) of an image of
    this module's own, whose daemon keeps both digests."""
    if tavimage.sanitizer(image.tavd):
        pytest.skip("the verifier's jobs run in the Release build only")
    root = os.path.join(image.workspace, "sha256-image")
    tavimage.build_image(root, image.tavd, image.tavctl)
    tavimage.write_config(root, attestation=SETTINGS)
    golden = os.path.join(image.workspace, "sha256-golden")
    subprocess.run(["cp", "-a", root, golden], check=True)

    baseline = os.path.join(image.workspace, "sha256-baseline.json")
    r = subprocess.run([image.tavctl, "baseline", "--root", root, "--digests", "sha1,sha256",
                        "--out", baseline], capture_output=True, timeout=JOB_TIMEOUT)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    os.makedirs(root + os.path.dirname(BASELINE_INSIDE))
    shutil.copy(baseline, root + BASELINE_INSIDE)

    d = tavimage.Daemon(root, stderr_path=os.path.join(image.workspace, "sha256-tavd.txt"),
                        binds=[(golden, GOLDEN_INSIDE)], env=daemons.FAST_STEPS)
    d.start()
    tavimage.wait_capture_running(d.pid)
    want = expect.Expected(expect.rom_item(root + tavimage.TAVD_PATH, d.pid, image.workspace),
                           expect.file_items(root, tavimage.PROTECTED_PATHS))
    yield root, baseline, d, want
    d.stop()


def tavctl(daemon, *args):
    return daemons.tavctl_in(daemon, *args, timeout=JOB_TIMEOUT)


verdict_of = daemons.verdict_of


def test_the_baseline_records_every_items_sha256(device):
    _, baseline, _, want = device
    with open(baseline) as f:
        doc = json.load(f)
    items = doc["items"]
    assert [i["sum256"] for i in items] == [sha256_hex(data) for _, _, _, data in want.items]
    assert [i["sum"] for i in items] == [expect.tavhex(d) for _, _, d, _ in want.items]
    digests = b"".join(sha256(data) for _, _, _, data in want.items)
    assert doc["sum256"] == "file:" + sha256_hex(digests)
    assert doc["sum"] == want.attest_sum()


def test_attest_with_the_baseline_compares_both_digests_and_says_so(device):
    _, _, d, _ = device
    r = tavctl(d, "--cmd", 0x256_0001, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == 0, r.stdout.decode()[-2000:] + r.stderr.decode()
    out = r.stdout.decode()
    assert "\ndigests   sha1, sha256\n" in out
    assert re.search(r"^sum256    agrees: file:[0-9a-f]{64}$", out, re.M), out[-2000:]
    assert out.endswith("verdict   match\n")
    r = tavctl(d, "--json", "--cmd", 0x256_0002, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == 0, r.stderr
    v = verdict_of(r)
    assert (v["match"], v["digests"], v["sum256"]["agrees"]) == (True, ["sha1", "sha256"], True)


def test_measure_with_the_root_checks_the_sha256_mac(device):
    _, _, d, want = device
    cmd = 0x256_0003
    r = tavctl(d, "--json", "--cmd", cmd, "measure", "--root", GOLDEN_INSIDE)
    assert r.returncode == 0, r.stdout.decode()[-2000:] + r.stderr.decode()
    v = verdict_of(r)
    assert (v["match"], v["digests"]) == (True, ["sha1", "sha256"])
    data = [x for _, _, _, x in want.items]
    assert v["mac256"] == {"expected": sha256_hex(cmd.to_bytes(8, "little") + b"".join(data)),
                           "reported": v["mac256"]["expected"], "agrees": True}
    assert v["sum256"]["reported"] == sha256_hex(b"".join(sha256(x) for x in data))


def test_a_changed_byte_breaks_both_digests_of_its_item_and_the_mac(device):
    root, _, d, want = device
    with open(root + CHANGED, "r+b") as f:   # same size, one byte other
        data = f.read()
        f.seek(0)
        f.write(bytes([data[0] ^ 0x20]))
        changed = bytes([data[0] ^ 0x20]) + data[1:]
    r = tavctl(d, "--json", "--cmd", 0x256_0004, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == ITEMS_CHANGED, r.stderr
    v = verdict_of(r)
    assert v["digests"] == ["sha1", "sha256"]
    assert [c["path"] for c in v["changed"]] == [CHANGED]
    c = v["changed"][0]
    assert (c["expected"]["sum256"], c["reported"]["sum256"]) == (sha256_hex(data), sha256_hex(changed))
    assert (v["sum"]["agrees"], v["sum256"]["agrees"]) == (False, False)

    r = tavctl(d, "--cmd", 0x256_0005, "measure", "--root", GOLDEN_INSIDE)
    assert r.returncode == ITEMS_CHANGED
    lines = r.stdout.decode().splitlines()
    assert lines[-1] == "verdict   mismatch"
    assert lines[-2].startswith("mac256    differs: expected ")
    assert lines[-4].startswith("mac       differs: expected ")
