"""tavctl as the verifier of a device: a baseline made offline from a device image, checked
against the daemon running on that image (a match), then against the same daemon after
four changes to the image (a verdict that names exactly those four); measure --root against
a pristine copy of the image, before and after one changed byte.

The module builds an image of its own, since it changes its files."""

import hashlib
import json
import os
import shutil
import subprocess

import pytest

import tavimage
from tavtest import daemons, expect

JOB_TIMEOUT = 600
# Exit statuses of a verdict: 8 and a bit for each kind found.
EXIT_ADDED, EXIT_MISSING, EXIT_CHANGED = 1, 2, 4
EXIT_DIFFERS = 8
BASELINE_INSIDE = "/opt/verify/baseline.json"   # outside the protected paths: not scanned
GOLDEN_INSIDE = "/opt/golden"                    # the pristine image, bound read-only
# A name with the characters that reports escape: the baseline must escape them alike.
ODD_NAME = "/system/bin/odd|na\\me.txt"

CHANGED_BYTES = "/system/bin/alpha/a.txt"
CHANGED_MODE = "/system/bin/setup.sh"
ADDED = "/system/bin/beta/added.txt"
REMOVED = "/system/bin/Zygote.rc"


@pytest.fixture(scope="module")
def device(image):
    """(image root, its pristine copy, the baseline file, the running daemon)."""
    # Four jobs, each hashing the daemon's own code 8 KiB a step: with a sanitizer's code
    # that is minutes a job. The verdicts are tavctl's; the Release build checks them.
    if tavimage.sanitizer(image.tavd):
        pytest.skip("the verifier's jobs run in the Release build only")
    root = os.path.join(image.workspace, "verifier-image")
    tavimage.build_image(root, image.tavd, image.tavctl)
    with open(root + ODD_NAME, "wb") as f:
        f.write(b"odd\n")
    golden = os.path.join(image.workspace, "verifier-golden")
    subprocess.run(["cp", "-a", root, golden], check=True)   # cp keeps the named pipe a pipe

    baseline = os.path.join(image.workspace, "verifier-baseline.json")
    r = subprocess.run([image.tavctl, "baseline", "--root", root, "--out", baseline],
                       capture_output=True, timeout=JOB_TIMEOUT)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    os.makedirs(root + os.path.dirname(BASELINE_INSIDE))
    shutil.copy(baseline, root + BASELINE_INSIDE)

    d = tavimage.Daemon(root, stderr_path=os.path.join(image.workspace, "verifier-tavd.txt"),
                        binds=[(golden, GOLDEN_INSIDE)], env=daemons.FAST_STEPS)
    d.start()
    tavimage.wait_capture_running(d.pid)
    yield root, golden, baseline, d
    d.stop()


def tavctl(daemon, *args):
    return daemons.tavctl_in(daemon, *args, timeout=JOB_TIMEOUT)


verdict_of = daemons.verdict_of


def escaped(path):
    return path.replace("\\", "\\x5c").replace("|", "\\x7c")


def load_baseline(path):
    with open(path) as f:
        return json.load(f)


def test_the_baseline_holds_the_images_items(device):
    root, _, baseline, _ = device
    doc = load_baseline(baseline)
    assert (doc["format"], doc["format_version"], doc["root"]) == \
        ("tavctl-baseline", 1, os.path.realpath(root))
    assert doc["tavd"] == os.path.realpath(root) + tavimage.TAVD_PATH
    code, files, last = doc["items"][0], doc["items"][1:-1], doc["items"][-1]
    text = expect.text_bytes(root + tavimage.TAVD_PATH, os.path.dirname(baseline))
    assert code == {"path": "mem:", "size": len(text), "attribute": "type:2",
                    "sum": expect.tavhex(expect.sha1(text))}
    # The odd name is the one path that reports escape: the baseline holds it as the
    # daemon's reports do (escaped where they are).
    odd = [f["path"] for f in files if f["path"] in (ODD_NAME, escaped(ODD_NAME))]
    assert len(odd) == 1, files
    want = expect.file_items(root, tavimage.PROTECTED_PATHS)
    assert [(f["path"], f["attribute"], f["sum"]) for f in files] == \
        [(odd[0] if p == ODD_NAME else p, a, expect.tavhex(d)) for p, a, d, _ in want]
    # The file scan's closing item: no path, nothing hashed.
    assert last == {"path": "", "attribute": "", "sum": expect.tavhex(expect.sha1(b""))}
    digests = [expect.sha1(text)] + [d for _, _, d, _ in want] + [expect.sha1(b"")]
    assert (doc["total"], doc["sum"]) == \
        (len(digests), "file:" + expect.tavhex(expect.sha1(b"".join(digests))))


def test_attest_with_the_baseline_matches_the_unchanged_device(device):
    _, _, baseline, d = device
    r = tavctl(d, "--cmd", 9001, "--summary", "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == 0, r.stdout.decode()[-2000:] + r.stderr.decode()
    # The verdict alone: no reports, no item lines.
    items = len(load_baseline(baseline)["items"])
    assert r.stdout.decode() == ("digests   sha1\nsummary   %d matching, 0 changed, 0 added, "
                                 "0 missing\nverdict   match\n" % items)
    r = tavctl(d, "--json", "--cmd", 9002, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == 0, r.stderr
    v = verdict_of(r)
    assert (v["member"], v["job"], v["match"], v["changed"], v["added"], v["missing"],
            v["duplicate"], v["order_same"]) == ("verdict", "attest", True, [], [], [], [], True)
    assert v["total"]["agrees"] and v["sum"]["agrees"]


def test_measure_with_the_root_matches_then_one_byte_breaks_the_mac(device):
    root, _, _, d = device
    r = tavctl(d, "--json", "--cmd", 0x5151_0000_0001, "measure", "--root", GOLDEN_INSIDE)
    assert r.returncode == 0, r.stdout.decode()[-2000:] + r.stderr.decode()
    v = verdict_of(r)
    assert (v["job"], v["match"], v["measured"]) == ("measure", True, True)
    assert v["mac"]["expected"] == v["mac"]["reported"]

    with open(root + CHANGED_BYTES, "r+b") as f:   # same size, one byte other
        data = f.read()
        f.seek(0)
        f.write(bytes([data[0] ^ 0x20]))
    r = tavctl(d, "--json", "--cmd", 0x5151_0000_0002, "measure", "--root", GOLDEN_INSIDE)
    assert r.returncode == EXIT_DIFFERS | EXIT_CHANGED, r.stderr
    v = verdict_of(r)
    assert (v["match"], v["mac"]["agrees"], v["sum"]["agrees"]) == (False, False, False)
    assert v["mac"]["reported"] != v["mac"]["expected"]
    r = tavctl(d, "--cmd", 0x5151_0000_0003, "measure", "--root", GOLDEN_INSIDE)
    assert r.returncode == EXIT_DIFFERS | EXIT_CHANGED
    lines = r.stdout.decode().splitlines()
    assert lines[-1] == "verdict   mismatch"
    assert lines[-2].startswith("mac       differs: expected ")


def file_values(root, path):
    with open(root + path, "rb") as f:
        data = f.read()
    st = os.stat(root + path)
    attribute = "mode:%o|size:%d|type:%d" % (st.st_mode, st.st_size, expect.file_type(path, data))
    return attribute, expect.tavhex(expect.sha1(data))


def test_attest_names_exactly_the_four_changes(device):
    root, golden, baseline, d = device
    walk_order = [i["path"] for i in load_baseline(baseline)["items"]]
    changed = sorted([CHANGED_BYTES, CHANGED_MODE], key=walk_order.index)
    what = {CHANGED_BYTES: "sha1", CHANGED_MODE: "mode"}
    # The bytes of CHANGED_BYTES were changed by the measure test above.
    os.chmod(root + CHANGED_MODE, 0o700)
    with open(root + ADDED, "wb") as f:
        f.write(b"added\n")
    os.unlink(root + REMOVED)
    every_kind = EXIT_DIFFERS | EXIT_ADDED | EXIT_MISSING | EXIT_CHANGED
    matching = len(walk_order) - 3
    summary = "summary   %d matching, 2 changed, 1 added, 1 missing" % matching

    r = tavctl(d, "--json", "--cmd", 9003, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == every_kind, r.stderr
    v = verdict_of(r)
    old = {p: file_values(golden, p) for p in (CHANGED_BYTES, CHANGED_MODE, REMOVED)}
    new = {p: file_values(root, p) for p in (CHANGED_BYTES, CHANGED_MODE, ADDED)}
    # In the device's walk order.
    assert [(c["path"], c["expected"]["attribute"], c["expected"]["sum"],
             c["reported"]["attribute"], c["reported"]["sum"]) for c in v["changed"]] == \
        [(p,) + old[p] + new[p] for p in changed]
    assert [c["fields"] for c in v["changed"]] == [[what[p]] for p in changed]
    assert old[CHANGED_BYTES][0] == new[CHANGED_BYTES][0]            # only the digest
    assert old[CHANGED_MODE][1] == new[CHANGED_MODE][1]              # only the mode
    assert v["added"] == [{"path": ADDED, "attribute": new[ADDED][0], "sum": new[ADDED][1]}]
    assert v["missing"] == [{"path": REMOVED, "attribute": old[REMOVED][0],
                             "sum": old[REMOVED][1]}]
    assert (v["duplicate"], v["order_same"], v["match"]) == ([], True, False)
    assert v["counts"] == {"matching": matching, "changed": 2, "added": 1, "missing": 1,
                           "duplicate": 0}
    assert v["status"] == every_kind
    # One file more and one less: the count agrees, the sum does not.
    assert (v["total"]["agrees"], v["sum"]["agrees"]) == (True, False)

    # Each SHA-1 also as sha1sum prints it.
    r = tavctl(d, "--cmd", 9004, "--hex", "standard", "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == every_kind
    lines = r.stdout.decode().splitlines()
    at = lines.index("  path       " + CHANGED_MODE)
    standard = next(l.split()[1] for l in lines[at:] if l.startswith("  sum_standard "))
    with open(root + CHANGED_MODE, "rb") as f:
        assert standard == hashlib.sha1(f.read()).hexdigest()
    verdict = lines[next(i for i, l in enumerate(lines) if l.startswith("changed   ")):]
    assert [l for l in verdict if l.startswith("changed ")] == [
        "changed   %s  %s" % (p, what[p]) for p in changed]
    assert [l.split()[0] + " " + l.split()[1] for l in verdict if not l.startswith("  ")] == [
        "changed " + changed[0], "changed " + changed[1], "added " + ADDED,
        "missing " + REMOVED, "count agrees:", "sum differs:", "summary %d" % matching,
        "verdict mismatch"]
    assert summary in verdict
    for side, (attribute, sum) in (("expected", old[CHANGED_MODE]), ("reported", new[CHANGED_MODE])):
        standard = expect.tavhex(bytes.fromhex(sum))  # the table swaps 5 and 6 both ways
        assert "  %s  %s %s (standard %s)" % (side, attribute, sum, standard) in verdict



def test_daemon_output_stays_empty(device):
    _, _, _, d = device
    assert d.running()
    assert daemons.output(d) == ""
