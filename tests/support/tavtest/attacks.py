"""What the hostile-peer modules share: the frames an attacker sends, the checks that the
real agent is still served after an attack, and an attest job's first item and end."""

import tavimage
from tavtest import jobs, logs, schema
from tavtest.daemons import SERVED_WITHIN
from tavtest.frames import encode_frame

CMD = 0x0B57_0000_0000
REQ_INFO = encode_frame("req_info", b"req_devinfo")
CONNECTED = encode_frame("client_conn_status", b"connected")
DISCONNECTED = encode_frame("client_conn_status", b"disconnected")
# Resident memory that may stay after an attack, for what an allocator keeps; sanitizer
# builds keep more (ASan's quarantine, TSan's shadow).
RSS_SLACK_KIB = {None: 2048, "address": 16384, "thread": 16384}


def command(run, cmd, kind="ats_cmd"):
    return encode_frame("soc_dl", schema.command_bytes(run.image.pb, kind, cmd))


def taken_in(peer, timeout=30):
    """Waits until the daemon has read every byte the peer wrote."""
    logs.wait_for(lambda: peer.request("unread")["unread"] == 0, timeout,
                 "the daemon to read the attacker's frames")


def job_timeout(run):
    return 4 * jobs.job_seconds(run.image.root + tavimage.TAVD_PATH) + 60


def first_item(run, conn, timeout):
    """The job's first item report on conn (the device-information reports of the info
    cycle before it are skipped)."""
    while True:
        r = run.agent.next_report(conn, timeout)
        assert r is not None, "the job did not start"
        if r["member"] != "dev_inf":
            return r


def check_end(reports, exp, cmd):
    end = reports[-1]
    assert (end["member"], end["cmd"]) == ("ats_end", cmd)
    assert (end["total"], end["sum"]) == (exp.total(), exp.attest_sum()), \
        "the attest job ended with a wrong sum: %d items, %s (want %d, %s)" % (
            end["total"], end["sum"], exp.total(), exp.attest_sum())


def still_served(run, start_fds=None):
    assert run.served(), "the agent was not served within %g s after the attack" % \
        SERVED_WITHIN
    if start_fds is not None:
        fds = run.settled(want=start_fds)
        assert fds == start_fds, "descriptors %d after the attack, %d before" % (
            fds, start_fds)
    assert run.alive()
