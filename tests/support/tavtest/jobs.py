"""Jobs and link states as the tests drive them through the test agent: a fresh daemon's
first "connected" and its info cycle, the device-information answer, one attest or
measure job's reports, and checks of those reports against the expected results."""

import hashlib

import tavimage
from tavtest import expect, logs

JOB_TIMEOUT = 600  # seconds for one whole job: one step per 200 ms, slower under sanitizers
# The identity of the measure commands of the end-to-end suite's agent and tavctl sessions.
MEASURE_CMD = 0x5566_0000_1234
INFO_TIMEOUT = 30  # seconds for an info cycle's reports after "connected"


def connect(ag, conn, log):
    """"connected" on the agent's connection; the reports of the info cycle that a fresh
    daemon starts then (its end as logs.info_cycle finds it)."""
    mark = log.mark()
    ag.status(conn, "connected")
    return logs.info_cycle(ag, conn, log, mark, INFO_TIMEOUT)


def devinfo(ag, conn, timeout=30):
    """The daemon's answer to the agent's device-information request on conn, whose queued
    frames are dropped first, as text; None when none came within timeout seconds."""
    ag.drain(conn)
    ag.req_info(conn)
    frame = ag.next_frame(conn, timeout)
    assert frame is None or frame[0] == "resp_info", frame
    return frame[1].decode() if frame else None


# Steps of a job besides the ROM item's (one per 8 KiB of code): files, directories and
# passes over the protected paths of the small image (image.build_small()).
JOB_WALK_STEPS = 30


def job_seconds(binary):
    """About how long one job takes in the small image (image.build_small())."""
    text = expect._elf_text_section(binary)[2]
    return ((text + 8191) // 8192 + JOB_WALK_STEPS) * logs.STEP_SECONDS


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
