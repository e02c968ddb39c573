"""tavctl and the daemon on an image with large trees: a 2 GiB file (sparse, known bytes),
a deep tree whose paths are 900 to 1,100 bytes long, a directory of 50,000 entries (empty
files among them) and 15,000 directories. The baseline holds exactly the items of an independent walk hashed
with hashlib, every one of them (the longest reports included); the daemon's attest job
verifies clean against it; one changed byte, mode, added and removed file are each named.

The daemon runs with a step budget, so that its jobs over these trees take seconds. How
long each step takes is a figure of scripts/bench, not a check here."""

import hashlib
import json
import os
import stat
import subprocess

import pytest

import tavimage
from tavtest import daemons, expect

JOB_TIMEOUT = 600
# A verdict with items changed, added and missing: 8 + 4 + 1 + 2.
ALL_KINDS = 15
STEP_BUDGET_MS = 50
BASELINE_INSIDE = "/opt/verify/baseline.json"   # outside the protected paths: not scanned

BIG = "/usr/lib/large/big.bin"
BIG_SIZE = 2 << 30
# Known bytes in the otherwise empty file: its start (an ELF magic, so the type code
# comes from the first slice), one in every slice boundary's neighbourhood, its end.
BIG_MARKS = [(0, b"\x7fELF-large"), (8 << 20, b"slice-2"), ((8 << 20) - 3, b"across"),
             (1 << 30, b"middle"), (BIG_SIZE - 4, b"end!")]
DEEP = "/system/bin/deep"
DEEP_NAME = "d" * 99            # a level adds 100 bytes to a path
WIDE = "/usr/lib/wide"
WIDE_ENTRIES = 50000             # most of them links: listed, never reported
WIDE_FILLED_EVERY = 5000         # a file of bytes, and after it an empty file (an item too)
MANY = "/system/lib/many"
MANY_DIRS = 15000                # 150 directories of 99 subdirectories each, and themselves
MANY_FILLED_EVERY = 1000


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            block = f.read(8 << 20)
            if not block:
                return h.digest()
            h.update(block)


def item_of(root, path):
    """(report path, attribute, digest) of an image file, hashed a block at a time."""
    st = os.stat(root + path)
    with open(root + path, "rb") as f:
        head = f.read(4)
    is_elf = st.st_size >= 11 and head == b"\x7fELF"
    name = os.fsencode(path)
    if is_elf:
        kind = 1 if len(name) >= 4 and (name.endswith(b".so") or name.endswith(b".ko")) else 2
    else:
        kind = 3 if len(name) >= 4 and name.endswith(b".sh") else 0
    attribute = "mode:%o|size:%d|type:%d" % (st.st_mode, st.st_size, kind)
    return expect.report_path(path), attribute, sha1_of(root + path)


def deep_files():
    """Image paths of the deep tree's files, 900 to 1,100 bytes long (and one of exactly
    1,023, the longest a report carries whole)."""
    level = DEEP
    paths = []
    while len(level) + 100 < 1100:
        level += "/" + DEEP_NAME
        for want in (900, 1000, 1023, 1024, 1100):
            room = want - len(level) - 1
            if 1 <= room <= 255:
                paths.append(level + "/" + "f" * (room - 1) + str(want % 10))
    return paths


def build_trees(root):
    os.makedirs(os.path.dirname(root + BIG), exist_ok=True)
    with open(root + BIG, "wb") as f:
        f.truncate(BIG_SIZE)
        for offset, data in BIG_MARKS:
            f.seek(offset)
            f.write(data)
    deep = deep_files()
    assert min(len(p) for p in deep) == 900 and max(len(p) for p in deep) == 1100
    for p in deep:
        os.makedirs(os.path.dirname(root + p), exist_ok=True)
        with open(root + p, "wb") as f:
            f.write(p.encode()[-40:])
    os.makedirs(root + WIDE)
    for i in range(WIDE_ENTRIES):
        path = root + WIDE + "/e%05d" % i
        if i % WIDE_FILLED_EVERY > 1:
            os.symlink("e00000", path)
            continue
        with open(path, "wb") as f:
            if i % WIDE_FILLED_EVERY == 0:
                f.write(b"entry %d\n" % i)
    made = 0
    for top in range(MANY_DIRS // 100):
        parent = root + MANY + "/t%03d" % top
        for sub in range(100):
            d = parent if sub == 0 else parent + "/s%02d" % sub
            os.makedirs(d)
            if made % MANY_FILLED_EVERY == 0:
                with open(d + "/f", "wb") as f:
                    f.write(b"dir %d\n" % made)
            made += 1
    assert made == MANY_DIRS


@pytest.fixture(scope="module")
def large(image):
    """(image root, the baseline file, the running daemon)."""
    if tavimage.sanitizer(image.tavd) or tavimage.foreign(image.tavd):
        pytest.skip("the large trees are hashed in the native Release build only")
    root = os.path.join(image.workspace, "large-image")
    tavimage.build_image(root, image.tavd, image.tavctl)
    with open(root + tavimage.CONFIG_PATH, "a") as f:
        f.write("[attestation]\nSTEP_BUDGET_MS=%d\n" % STEP_BUDGET_MS)
    build_trees(root)

    baseline = os.path.join(image.workspace, "large-baseline.json")
    r = subprocess.run([image.tavctl, "baseline", "--root", root, "--out", baseline],
                       capture_output=True, timeout=JOB_TIMEOUT)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    os.makedirs(root + os.path.dirname(BASELINE_INSIDE))
    with open(baseline, "rb") as src, open(root + BASELINE_INSIDE, "wb") as dst:
        dst.write(src.read())

    d = tavimage.Daemon(root, stderr_path=os.path.join(image.workspace, "large-tavd.txt"),
                        env=daemons.FAST_STEPS)
    d.start()
    tavimage.wait_capture_running(d.pid)
    yield root, baseline, d
    d.stop()


def tavctl(daemon, *args):
    return daemons.tavctl_in(daemon, *args, timeout=JOB_TIMEOUT)


verdict_of = daemons.verdict_of


def test_the_baseline_holds_every_item_of_an_independent_walk(large):
    root, baseline, _ = large
    with open(baseline) as f:
        doc = json.load(f)
    files = doc["items"][1:-1]
    want = [item_of(root, p) for p in expect.walk(root, tavimage.PROTECTED_PATHS)]
    assert [(i["path"], i["attribute"], i["sum"]) for i in files] == \
        [(p, a, expect.tavhex(d)) for p, a, d in want]
    paths = {i["path"] for i in files}
    # The longest reports are there, a path of over 1,023 bytes cut to 1,023 as the
    # daemon's report field holds it.
    assert max(len(p) for p in paths) == 1023
    assert sum(1 for p in deep_files() if expect.report_path(p) in paths) == len(deep_files())
    assert expect.report_path(BIG) in paths
    assert sum(1 for p in paths if p.startswith(WIDE + "/")) == 2 * WIDE_ENTRIES // WIDE_FILLED_EVERY
    empty = next(i for i in files if i["path"] == WIDE + "/e00001")
    assert (empty["attribute"], empty["sum"]) == ("mode:100644|size:0|type:0",
                                                  expect.tavhex(expect.sha1(b"")))
    assert sum(1 for p in paths if p.startswith(MANY + "/")) == MANY_DIRS // MANY_FILLED_EVERY
    big = next(i for i in files if i["path"] == BIG)
    assert big["attribute"] == "mode:100644|size:%d|type:2" % BIG_SIZE
    # Every counted item is in the document: the end report's count and sum are those of
    # the code item, the files and the file scan's closing item.
    code = expect.text_bytes(root + tavimage.TAVD_PATH, os.path.dirname(baseline))
    digests = [expect.sha1(code)] + [d for _, _, d in want] + [expect.sha1(b"")]
    assert (doc["total"], doc["sum"]) == \
        (len(digests), "file:" + expect.tavhex(expect.sha1(b"".join(digests))))


def test_the_device_verifies_clean_then_names_the_four_changes(large):
    root, baseline, d = large
    r = tavctl(d, "--json", "--cmd", 7001, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == 0, r.stdout.decode()[-3000:] + r.stderr.decode()
    v = verdict_of(r)
    assert (v["match"], v["changed"], v["added"], v["missing"], v["order_same"]) == \
        (True, [], [], [], True)

    with open(baseline) as f:
        before = {i["path"]: i for i in json.load(f)["items"]}
    deep = deep_files()[-1]
    added = WIDE + "/added"
    removed = next(p for p in expect.walk(root, [MANY]))
    with open(root + BIG, "r+b") as f:
        f.seek((1 << 30) + 1)
        f.write(b"M")
    os.chmod(root + deep, 0o600)
    with open(root + added, "wb") as f:
        f.write(b"added\n")
    os.unlink(root + removed)

    r = tavctl(d, "--json", "--cmd", 7002, "attest", "--baseline", BASELINE_INSIDE)
    assert r.returncode == ALL_KINDS, r.stderr
    v = verdict_of(r)
    changed = {c["path"]: c for c in v["changed"]}
    assert sorted(changed) == sorted([BIG, expect.report_path(deep)])
    big = changed[BIG]
    assert big["expected"]["attribute"] == big["reported"]["attribute"]
    assert big["reported"]["sum"] == expect.tavhex(sha1_of(root + BIG))
    mode = changed[expect.report_path(deep)]
    assert mode["expected"]["sum"] == mode["reported"]["sum"]
    assert stat.S_IMODE(int(mode["reported"]["attribute"].split("|")[0][5:], 8)) == 0o600
    assert [a["path"] for a in v["added"]] == [added]
    assert v["missing"] == [{k: before[removed][k] for k in ("path", "attribute", "sum")}]
    assert (v["duplicate"], v["order_same"], v["match"]) == ([], True, False)


def test_daemon_output_stays_empty(large):
    _, _, d = large
    assert d.running()
    assert daemons.output(d) == ""
