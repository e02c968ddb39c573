"""Readings of a running daemon from /proc: its descriptor count (also once it has held
still) and limit, its resident memory, and samples of both at named points."""

import os
import subprocess
import time


def set_fd_limit(pid, soft, hard=None):
    """Sets the descriptor limit (RLIMIT_NOFILE) of a running process; without hard its
    hard limit stays, so that the soft one can be raised again."""
    if hard is None:
        hard = max(soft, fd_limit(pid)[1])
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (soft, hard)],
                   check=True)


def fd_limit(pid):
    """(soft, hard) descriptor limit of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit for process %d" % pid)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def settled_fd_count(pid, want=None, timeout=15.0):
    """The descriptor count once it has held still for a few readings (a log line keeps a
    file open for a moment); with want, waits up to timeout for that count."""
    end = time.monotonic() + timeout
    last, same = None, 0
    while True:
        n = fd_count(pid)
        same = same + 1 if n == last else 0
        last = n
        if same >= 4 and (want is None or n == want):
            return n
        if time.monotonic() > end:
            return n
        time.sleep(0.05)


class Sampler:
    """Descriptor count and resident memory of the daemon at named points."""

    def __init__(self, pid):
        self.pid = pid
        self.points = []   # (name, fds, rss KiB)

    def sample(self, name, settle=False, want_fds=None):
        fds = settled_fd_count(self.pid, want_fds) if settle else fd_count(self.pid)
        point = (name, fds, rss_kib(self.pid))
        self.points.append(point)
        print("  %-34s fds %4d   VmRSS %7d KiB" % point, flush=True)
        return point
