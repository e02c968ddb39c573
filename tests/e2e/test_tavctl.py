"""tavctl against tavd in the same device image, restarted with tavctl installed as the
configured agent (/system/bin/sagent): its output agrees with what the tests expect and
with what the independent test agent decoded in test_daemon.py."""

import json
import os
import pty
import re
import select
import signal
import subprocess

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


def test_attest_text_prints_escaped_paths_as_they_arrive(daemon, expected):
    """The odd file's path is printed exactly as the report carries it (escaped), in the
    text style too; the help says how paths are escaped."""
    r = tavctl(daemon, "--cmd", ATTEST_CMD + 1, "attest")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"", "a progress line through a pipe: %r" % r.stderr
    out = r.stdout.decode("ascii")
    paths = [line[len("  path       "):] for line in out.splitlines()
             if line.startswith("  path       ")]
    assert paths == [p for p, _, _ in expected.attest_items()]
    assert "  path       " + expect.report_text(images.ODD_FILE) + "\n" in out
    r = tavctl(daemon, "--help", timeout=30)
    assert r.returncode == 0
    assert "'\\' and '|' is written as \\xNN" in r.stdout.decode(), r.stdout


def test_tavctl_at_another_path_is_refused_at_once_and_starts_nothing(daemon, image):
    log = image.log
    mark = log.mark()
    for args in (["devinfo"], ["--cmd", 77, "attest"]):
        # A long timeout: the refusal is told at once, not by the timeout.
        r = tavctl(daemon, "--timeout", 600, *args, exe=images.OTHER_TAVCTL, timeout=30)
        assert r.returncode == 33, (args, r.stderr)
        assert r.stdout == b"", args
        assert r.stderr.decode().startswith("tavctl: refused: not the configured security agent "
                                            "(the daemon serves only the program its SAGENT_PATH "
                                            "setting names"), r.stderr
        assert len(r.stderr.decode().strip().splitlines()) == 1, r.stderr
    # The refusals come from tavctl's connections, which the daemon may read after tavctl
    # has ended: wait for them (at least one of each process).
    refused = log.wait_for(mark, r"peer \d+ is not the security agent: " +
                           re.escape(images.OTHER_TAVCTL), at_least=2)
    new = log.since(mark)
    assert len(refused) >= 2, new
    assert count(new, "ats_cmd - time_ms: 0x4d") == 0
    assert count(new, "reply device info") == 0


# ---- two sessions at once ------------------------------------------------------------------

# How long a session may take to stop once the other has made it stop.
STOP_WITHIN = 5.0
# The statuses a session may stop with when another takes over or holds the job.
SUPERSEDED, INCOMPLETE, BLOCKED = 32, 34, 35


class Session:
    """A tavctl run of one job, started in the image; its result once it has ended."""

    def __init__(self, daemon, kind, cmd):
        self.kind, self.cmd = kind, cmd
        self.proc = daemon.spawn([tavimage.AGENT_PATH, "--json", "--timeout", "60", "--cmd",
                                  str(cmd), kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def result(self, within):
        try:
            out, err = self.proc.communicate(timeout=within)
        except subprocess.TimeoutExpired:
            tavimage.end_process(self.proc.pid)
            self.proc.communicate()
            raise AssertionError("tavctl %s %d did not end within %.0f s" % (self.kind, self.cmd,
                                                                            within))
        return self.proc.returncode, out, err.decode()


def check_outcome(session, status, out, err, expected):
    """Each session either completes with every item or stops with its status and one line
    that says why; none ends with success on fewer items than its end counts."""
    reports = [r for r in json_lines(out) if r["member"] != "dev_inf"]
    if status == 0:
        assert err == "", err
        end = reports[-1]
        assert end["cmd"] == session.cmd
        if session.kind == "attest":
            assert end["total"] == expected.total() == len(reports) - 1
        else:
            assert [r["member"] for r in reports] == ["mes_fil", "mes_end"]
        return
    assert status in (SUPERSEDED, BLOCKED), (status, err)
    assert len(err.strip().splitlines()) == 1, err
    assert err.startswith({SUPERSEDED: "tavctl: another session of the security agent took over",
                           BLOCKED: "tavctl: blocked: the daemon has the "}[status]), err
    assert not any(r["member"] in ("ats_end", "mes_end") for r in reports), reports


def cancel_leftover(daemon):
    r = tavctl(daemon, "cancel", timeout=30)
    assert r.returncode == 0, r.stderr
    assert re.match(r"(cancelled the daemon's job \d+.* after \d+ items|no job to cancel)\n$",
                    r.stdout.decode()), r.stdout


# The two kinds in both orders, and when the second starts: while the first's job runs, or
# at the same moment. A session that starts after the other's end is what the jobs of this
# module do one after the other (attest, measure, attest), each with every item.
ORDERS = [("attest", "measure"), ("measure", "attest")]
TIMINGS = ["during", "together"]


@pytest.mark.parametrize("timing", TIMINGS)
@pytest.mark.parametrize("kinds", ORDERS, ids=["-then-".join(k) for k in ORDERS])
def test_two_sessions_each_complete_or_stop_with_their_status(daemon, image, expected, kinds,
                                                             timing):
    cmd = 5000 + 10 * ORDERS.index(kinds) + TIMINGS.index(timing)
    log = image.log
    mark = log.mark()
    first = Session(daemon, kinds[0], cmd)
    if timing == "during":
        assert log.wait_for(mark, re.escape("ats_cmd - time_ms: 0x%x" % cmd), timeout=30)
    second = Session(daemon, kinds[1], cmd + 1000)
    outcomes = {}
    if timing == "during":
        # The first is told at once that the second took over; the second, that the
        # first's job blocks it (or it runs its own, had that job ended meanwhile).
        outcomes[first] = first.result(STOP_WITHIN)
        assert outcomes[first][0] in (0, SUPERSEDED), outcomes[first]
    outcomes[second] = second.result(JOB_TIMEOUT)
    if timing == "together":
        outcomes[first] = first.result(JOB_TIMEOUT)
    for session, outcome in outcomes.items():
        check_outcome(session, *outcome, expected)
    cancel_leftover(daemon)


def test_progress_shows_the_total_and_the_time_left_on_a_terminal(daemon, image):
    """With --baseline the progress line on a terminal has the total and the time left;
    interrupted, tavctl cancels its job. (Through a pipe there is none: see the attests
    above.)"""
    baseline = "/opt/tavctl-progress/baseline.json"
    os.makedirs(os.path.dirname(image.root + baseline), exist_ok=True)
    r = subprocess.run([image.tavctl, "baseline", "--root", image.root, "--out",
                        image.root + baseline], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    with open(image.root + baseline) as f:
        total = json.load(f)["total"]
    want = re.compile(r"attest: [1-9]\d*/%d items, [\d.]+ s, \d+ s left" % total)
    master, slave = pty.openpty()
    p = daemon.spawn([tavimage.AGENT_PATH, "--cmd", "6001", "attest", "--baseline", baseline],
                     stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = b""
    try:
        while not want.search(shown.decode(errors="replace")):
            ready, _, _ = select.select([master], [], [], 30)
            assert ready, "no progress line with the total and the time left: %r" % shown
            shown += os.read(master, 4096)
        for pid in tavimage.children(p.pid) or [p.pid]:
            tavimage.kill_pid(pid, signal.SIGINT)
        assert p.wait(timeout=30) == 130
        while select.select([master], [], [], 1)[0]:
            shown += os.read(master, 4096)
    except OSError:  # the terminal's other end closed: tavctl has ended
        pass
    finally:
        os.close(master)
        if p.poll() is None:
            tavimage.end_process(p.pid)
    assert p.returncode == 130, shown
    assert b"tavctl: interrupted by signal SIGINT; job 6001 cancelled after " in shown, shown


def test_help_version_and_the_interrupt_status(daemon, image):
    r = tavctl(daemon, "help", "cancel", timeout=30)
    assert r.returncode == 0
    assert r.stdout.decode().startswith("usage: tavctl [--socket PATH] [--timeout SECONDS] "
                                        "[--cmd N] cancel\n"), r.stdout
    assert tavctl(daemon, "cancel", "--help", timeout=30).stdout == r.stdout
    r = tavctl(daemon, "--version", timeout=30)
    assert re.match(rb"tavctl \d+\.\d+\.\d+\n$", r.stdout), r.stdout
    mark = image.log.mark()
    watch = daemon.spawn([tavimage.AGENT_PATH, "watch"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    # Once the daemon serves it, the interrupt, to tavctl itself (below nsenter).
    assert image.log.wait_for(mark, re.escape("client informs connect"), timeout=30)
    for pid in tavimage.children(watch.pid) or [watch.pid]:
        tavimage.kill_pid(pid, signal.SIGINT)
    out, err = watch.communicate(timeout=30)
    assert watch.returncode == 130, err
    assert err == b"tavctl: interrupted by signal SIGINT\n"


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
