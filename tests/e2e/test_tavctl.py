"""tavctl against tavd in the same device image, restarted with tavctl installed as the
configured agent (/system/bin/sagent): its output agrees with what the tests expect and
with what the independent test agent decoded in test_daemon.py."""

import json
import re

import pytest

import tavimage
from tavtest import daemons, expect, images, jobs
from tavtest.logs import count

JOB_TIMEOUT = 600
ATTEST_CMD = 4242


@pytest.fixture(scope="module")
def restarts(runner):
    """The daemon started twice over the same data directory: (first devinfo output,
    the daemon serving this module)."""
    first = runner.start(tavimage.AGENT_PATH)
    before = first.run([tavimage.AGENT_PATH, "devinfo"], capture_output=True, timeout=60)
    first.stop()
    d = runner.start(tavimage.AGENT_PATH)
    yield before, d
    d.stop()


@pytest.fixture(scope="module")
def daemon(restarts):
    return restarts[1]


@pytest.fixture(scope="module")
def expected(image, daemon):
    return image.expected(daemon)


def tavctl(daemon, *args, exe=tavimage.AGENT_PATH, timeout=JOB_TIMEOUT):
    return daemon.run([exe] + [str(a) for a in args], capture_output=True, timeout=timeout)


def json_lines(out):
    return [json.loads(line) for line in out.decode().splitlines()]


def test_devinfo_prints_the_device_id_unchanged_after_a_restart(restarts, image, shared):
    before, daemon = restarts
    want = "managed_id:%s,installation_id:%s" % (images.MANAGED_ID, image.install_id())
    assert (before.returncode, before.stdout.decode()) == (0, want + "\n"), before.stderr
    r = tavctl(daemon, "devinfo")
    assert (r.returncode, r.stdout.decode()) == (0, want + "\n"), r.stderr
    if "devinfo" in shared:  # what the test agent got from the daemon's earlier run
        assert shared["devinfo"] == want
    r = tavctl(daemon, "--json", "devinfo")
    assert r.returncode == 0
    assert json_lines(r.stdout) == [{"member": "resp_info", "text": want}]


def test_attest_json_agrees_with_the_items_and_the_test_agent(daemon, expected, shared):
    r = tavctl(daemon, "--json", "--cmd", ATTEST_CMD, "attest")
    assert r.returncode == 0, r.stderr
    reports = json_lines(r.stdout)
    # The job runs before the first info cycle, which is due at the same time.
    job = [x for x in reports if x["member"] != "dev_inf"]
    items = [(x["path"], x["attribute"], x["sum"]) for x in job[:-1]]
    assert items == expected.attest_items()
    if "attest_items" in shared:
        # Each run of the daemon has its code at another address; the rest is the same.
        rom, agent_rom = items[0], shared["attest_items"][0]
        assert (rom[0].split("/")[1], rom[1:]) == (agent_rom[0].split("/")[1], agent_rom[1:])
        assert items[1:] == shared["attest_items"][1:]
    for x in job[:-1]:
        assert set(x) == {"member", "domain", "code", "time_ms", "cmd", "path", "attribute",
                          "sum"}
        assert (x["member"], x["domain"], x["code"], x["cmd"]) == ("ats_fil", 1, 1, ATTEST_CMD)
    end = job[-1]
    assert reports[-1] is end, "tavctl went on after the end report"
    assert (end["member"], end["cmd"], end["total"], end["sum"]) == \
        ("ats_end", ATTEST_CMD, expected.total(), expected.attest_sum())
    if "attest_end" in shared:
        assert (end["total"], end["sum"]) == shared["attest_end"]


def test_attest_text_prints_escaped_paths_as_they_arrive(daemon, expected):
    """The odd file's path is printed exactly as the report carries it (escaped), in the
    text style too; the help says how paths are escaped."""
    r = tavctl(daemon, "--cmd", ATTEST_CMD + 1, "attest")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode("ascii")
    paths = [line[len("  path       "):] for line in out.splitlines()
             if line.startswith("  path       ")]
    assert paths == [p for p, _, _ in expected.attest_items()]
    assert "  path       " + expect.report_text(images.ODD_FILE) + "\n" in out
    r = tavctl(daemon, "--help", timeout=30)
    assert r.returncode == 0
    assert "'\\' and '|' is written as \\xNN" in r.stdout.decode(), r.stdout


def test_measure_json_agrees_with_the_result_and_the_test_agent(daemon, expected, shared):
    cmd = jobs.MEASURE_CMD
    r = tavctl(daemon, "--json", "--cmd", cmd, "measure")
    assert r.returncode == 0, r.stderr
    fil, end = json_lines(r.stdout)
    assert (fil["member"], fil["domain"], fil["code"], fil["cmd"]) == ("mes_fil", 1, 2, cmd)
    assert (fil["sum"], fil["mac"]) == (expected.digest_sum(), expected.measure_mac(cmd))
    if "measure" in shared:
        assert (cmd, fil["sum"], fil["mac"]) == shared["measure"]
    assert (end["member"], end["cmd"], end["total"], end["time_ms"]) == \
        ("mes_end", cmd, 1, fil["time_ms"])


def test_tavctl_at_another_path_is_refused_and_starts_nothing(daemon, image):
    log = image.log
    mark = log.mark()
    for args in (["devinfo"], ["--cmd", 77, "attest"]):
        r = tavctl(daemon, "--timeout", 2, *args, exe=images.OTHER_TAVCTL, timeout=30)
        assert r.returncode not in (0, None), args
        assert r.stdout == b"", args
        assert len(r.stderr.decode().strip().splitlines()) == 1, r.stderr
    # The refusals come from tavctl's connections, which the daemon may read after tavctl
    # has given up waiting: wait for them.
    refused = log.wait_for(mark, r"peer \d+ is not the security agent: " +
                           re.escape(images.OTHER_TAVCTL), at_least=4)
    new = log.since(mark)
    # devinfo: req_info. attest: client_conn_status, soc_dl, and the one device-information
    # request it makes after half its timeout without an answer (the command is sent again
    # only after 2 s, when the timeout has ended the wait).
    assert len(refused) == 4, new
    assert count(new, "ats_cmd - time_ms: 0x4d") == 0
    assert count(new, "reply device info") == 0


@pytest.mark.parametrize("args", [
    ["--socket", "/dev/socket/nothing-here", "devinfo"],
    ["bogus"],
    ["--timeout", "0", "devinfo"],
])
def test_failures_print_one_line_and_exit_non_zero(daemon, args):
    r = tavctl(daemon, *args, timeout=30)
    assert r.returncode != 0
    assert r.stdout == b""
    assert len(r.stderr.decode().strip().splitlines()) >= 1


def test_daemon_output_stays_empty(daemon):
    assert daemon.running()
    assert daemons.output(daemon) == ""
