"""The daemon's log as the tests read it (the day files of its log directory), the pace
of its agent thread, and the bounded waits the tests wait with: for a predicate, for log
lines, and for the reports of an info cycle."""

import glob
import re
import time

import tavimage

# The bounded wait of the image builder: True once predicate() holds, False after timeout.
wait_until = tavimage.wait_until


def wait_for(predicate, timeout, what):
    """Waits up to timeout seconds for predicate(); fails the test with what otherwise."""
    assert wait_until(predicate, timeout), "timed out waiting for " + what


LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)\] (.*)$")


class Log:
    """The day files of the log directory, read as the daemon wrote them."""

    def __init__(self, directory):
        self.directory = directory

    def files(self):
        # Oldest first: a day's earlier overflow file (".scr.1"), then its overflow file
        # (".scr"), then the day file itself.
        def age(f):
            m = re.match(r"(.*?\.txt)(\.scr(\.1)?)?$", f)
            return (m.group(1), {".scr.1": 0, ".scr": 1}.get(m.group(2), 2))
        return sorted(glob.glob(self.directory + "tav-log-*.txt*"), key=age)

    def lines(self):
        out = []
        for path in self.files():
            with open(path, "rb") as f:
                out += f.read().decode("utf-8", "replace").split("\n")
        return out

    def messages(self):
        """The message of every non-empty line, without its time stamp."""
        return [m.group(3) for m in map(LINE.match, self.lines()) if m]

    def evidence(self):
        """The messages of the day's evidence files ("tav-log-DATE.first"): the day's first
        evidence, which the day files repeat and their rotation does not reach."""
        out = []
        for path in sorted(glob.glob(self.directory + "tav-log-*.first")):
            with open(path, "rb") as f:
                out += f.read().decode("utf-8", "replace").split("\n")
        return [m.group(3) for m in map(LINE.match, out) if m]

    def mark(self):
        return len(self.messages())

    def since(self, mark):
        return self.messages()[mark:]

    def wait_for(self, mark, pattern, timeout=10, at_least=1):
        """The messages since mark that match pattern, waiting up to timeout seconds for
        at_least of them. The daemon serves its connections in no promised order, so a
        line that another connection's frame causes may come after the answer the test
        waited for."""
        found = []

        def enough():
            found[:] = matching(self.since(mark), pattern)
            return len(found) >= at_least
        wait_until(enough, timeout)
        return found


# The agent thread's pause between two steps: every hook call, report and job advance waits
# for the next step. The windows below are sized in steps of this, the real pause, also
# where a test build steps faster (daemons.FAST_STEPS): a window never shrinks.
STEP_SECONDS = 0.2
# The line of the flows' service when it has reported its last entry of an info cycle; that
# entry's report is logged and published in the same step.
INFO_CYCLE_END = "service netfilter report finished."
# The line each device-information report is logged with as it is published.
INFO_REPORT = r"dev_inf - state: .*"


def quiet_window(steps=5):
    """Seconds to watch for something that must not happen: long enough for the daemon's
    agent thread to take the given number of steps."""
    return steps * STEP_SECONDS


def info_cycle_published(messages):
    """The number of reports of the info cycle in messages (the log since just before the
    cycle began) once its end is on record, else None: the flows' service logged its last
    entry and that entry's report was logged as it went out."""
    try:
        end = messages.index(INFO_CYCLE_END)
    except ValueError:
        return None
    reports = [i for i, m in enumerate(messages) if re.fullmatch(INFO_REPORT, m)]
    last = next((i for i in reports if i > end), None)
    if last is None:
        return None
    return len([i for i in reports if i <= last])


def info_cycle(agent, conn, log, mark, timeout, flows=False, undecodable=None):
    """The reports on conn of the info cycle that began after mark, within timeout seconds.
    The cycle ends once the log shows the flows' service finished and the cycle's reports
    are in (see info_cycle_published). With flows, the cycle is known to have flows to
    report and must end so; without, a cycle that gives no such end (no flow, or no log
    written) ends when a quiet window passes after its last report."""
    reports, last = [], None
    deadline = time.monotonic() + timeout
    while True:
        want = info_cycle_published(log.since(mark)) if log else None
        if want is not None and len(reports) >= want:
            return reports
        now = time.monotonic()
        if want is None and not flows and reports and now - last >= quiet_window():
            return reports
        assert now < deadline, "the info cycle did not end within %g s (%d reports)" % (
            timeout, len(reports))
        r = agent.next_report(conn, 0.1, undecodable)
        if r is not None:
            reports.append(r)
            last = time.monotonic()


def count(messages, text):
    return sum(1 for m in messages if m == text)


def matching(messages, pattern):
    rx = re.compile(pattern)
    return [m for m in messages if rx.fullmatch(m)]
