"""What the daemon ran on when it is a program of another machine (the 64-bit ARM build under
qemu-user): the SHA-1 routine the emulated CPU selected, and the daemon's own log of the
facilities it set up. Both are printed and kept in target-facts.txt of the run's kept files
(last-run/ beside the workspace). A daemon of this machine skips."""

import os
import re

import pytest

import tavimage
from tavtest import jobs, layout

JOB_TIMEOUT = 600


@pytest.fixture(scope="module")
def emulated(image):
    info = tavimage.image_info(image.root)
    if not info.get("emulator"):
        pytest.skip("tavd is a program of this machine; nothing runs emulated")
    return info["emulator"]


@pytest.fixture(scope="module")
def measured(emulated, runner, make_agent, image):
    """A daemon of its own that has run one measure job (every item through SHA-1)."""
    daemon = runner.start(layout.AGENT_PYTHON)
    agent = make_agent(daemon)
    agent.open("t")
    agent.request("traffic")
    agent.status("t", "connected")
    cmd = jobs.MEASURE_CMD + 7
    agent.command("t", "mes_cmd", cmd)
    end = fil = None
    states = []
    while end is None:
        r = agent.next_report("t", JOB_TIMEOUT)
        assert r is not None, "no mes_end within %d s" % JOB_TIMEOUT
        if r["member"] == "mes_end":
            end = r
        elif r["member"] == "mes_fil":
            fil = r
        elif r["member"] == "dev_inf":
            states.append(r["state"])
    assert fil is not None
    # The info cycle that "connected" started may run after the job: wait for its flows.
    while not any(s.startswith("netflow:") for s in states):
        r = agent.next_report("t", 30)
        if r is None:
            break
        if r["member"] == "dev_inf":
            states.append(r["state"])
    assert fil["sum"] == image.expected(daemon).digest_sum()
    with open(daemon.inside(tavimage.CODE_TRACE_PATH), errors="replace") as f:
        trace = f.read()
    log = image.log.messages()
    daemon.stop()
    return {"trace": trace, "log": log, "states": states}


def note(image, text):
    """Prints a fact of the run and keeps it in target-facts.txt."""
    print(text)
    with open(os.path.join(image.workspace, "target-facts.txt"), "a") as f:
        f.write(text + "\n")


def routines(trace):
    """The symbols of the code blocks the emulator translated."""
    return {m.group(1) for m in re.finditer(r"^IN: (\S+)", trace, re.M)}


def test_the_emulated_cpu_offers_sha1_and_the_armv8_routine_hashed(emulated, measured, image):
    assert "-cpu" in emulated and emulated[emulated.index("-cpu") + 1] == "max"
    ran = routines(measured["trace"])
    armv8 = sorted(r for r in ran if "sha1_blocks_armv8" in r)
    portable = sorted(r for r in ran if "sha1_blocks_portable" in r)
    note(image, "SHA-1 routines that ran: %s" % ", ".join(armv8 + portable))
    assert armv8, "the ARMv8 SHA-1 routine never ran"
    assert not portable, "the portable SHA-1 routine ran too"


# Log lines that tell how the daemon set up its packet capture and identified its peers,
# whichever way it took (a fallback logs why).
FACILITY = re.compile(r"(?i)packet|\bring\b|capture|pidfd|fallback|attach|bind to device|"
                      r"create socket|get client socket")


def test_capture_reports_flows_and_the_log_tells_how_it_was_set_up(emulated, measured, image):
    lines = sorted(set(m for m in measured["log"] if FACILITY.search(m)))
    note(image, "daemon log lines about its facilities under %s:" % os.path.basename(emulated[0]))
    for line in lines:
        note(image, "  " + line)
    if not [l for l in lines if re.search(r"(?i)fail|error|fallback", l)]:
        note(image, "  (no set-up failure or fallback logged: every facility as on a device)")
    flows = [s for s in measured["states"] if s.startswith("netflow:")]
    note(image, "flows reported in the first info cycle: %d" % len(flows))
    assert flows, "no network flow reported: the capture does not work under the emulator"
