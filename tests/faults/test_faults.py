"""Faults that tavd must ride out, each against the real daemon in a device image: the log
directory taken away while it runs, a full data filesystem, a configuration file that is
missing, unreadable or wrong, an installation id file that cannot be read, and protected
files truncated or replaced while a job hashes them. After each the daemon is alive, without
sanitizer reports, and still serves the agent."""

import contextlib
import hashlib
import os
import shutil
import subprocess
import threading
import time

import pytest

import tavimage
from tavtest import daemons, expect, images, jobs, logs, schema
from tavtest.logs import count

CMD = 0x0FA0_0000_0000


def device_id(install_id, managed_id=images.SMALL_MANAGED_ID):
    return "managed_id:%s,installation_id:%s" % (managed_id, install_id)


def log_bytes(directory):
    if not os.path.isdir(directory):
        return None
    return sum(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory))


# ---- the configuration file ----------------------------------------------------------------

VERSION_FILE = "/system/tav/etc/build.txt"
VERSION_LOCATOR = "MANAGED_VERSION=version://textfile:%s:[0-9]+\\.[0-9]+\\.[0-9]+" % VERSION_FILE


def config_missing(image):
    os.unlink(image.path(tavimage.CONFIG_PATH))


def config_symlink_loop(image):
    # Root reads a file of any mode: a link to itself is what root cannot open (ELOOP).
    path = image.path(tavimage.CONFIG_PATH)
    os.unlink(path)
    os.symlink(os.path.basename(path), path)


def config_directory(image):
    # Opening succeeds, every read fails (EISDIR).
    path = image.path(tavimage.CONFIG_PATH)
    os.unlink(path)
    os.mkdir(path)


def config_bad_line(image):
    # A good file, logging switched off by its last pair, and one line that is no pair.
    images.write_config(image.root, extra=["[system]", "TAV_DEBUG=0",
                                        "this line is neither a section nor a pair"])


def version_file(content):
    def setup(image):
        images.write_config(image.root, managed_version=None, extra=["[device]", VERSION_LOCATOR])
        path = image.path(VERSION_FILE)
        if os.path.exists(path):
            os.unlink(path)
        if content is not None:
            with open(path, "w") as f:
                f.write(content)
    return setup


CONFIG = tavimage.CONFIG_PATH
UNREAD = "every setting is its built-in value"
CONFIG_CASES = [
    # (id, set-up, firmware in the device report, managed id, logging on, what the daemon
    # says on standard error: the problems of its configuration, by line)
    # Without a usable file every setting keeps its built-in value: logging on, the agent
    # at /system/bin/sagent, firmware 0.0.0, managed id 0.
    ("missing", config_missing, "0.0.0", "0", True,
     "%s: cannot be read (No such file or directory); %s" % (CONFIG, UNREAD)),
    ("unopenable", config_symlink_loop, "0.0.0", "0", True,
     "%s: cannot be read (Too many levels of symbolic links); %s" % (CONFIG, UNREAD)),
    # A directory opens and reads as an empty file: every value is the built-in default,
    # and a file without TAV_DEBUG switches logging off.
    ("directory", config_directory, "0.0.0", "0", False, ""),
    # One bad line makes the whole file count as unread, its good lines included.
    ("bad-line", config_bad_line, "0.0.0", "0", True,
     "%s:12: the line is no section, comment or key = value pair; the whole file is ignored and %s"
     % (CONFIG, UNREAD)),
    ("version-file-missing", version_file(None), "0.0.0", images.SMALL_MANAGED_ID, True,
     "%s:10: %s names a file that cannot be read; 0.0.0 is used" % (CONFIG, VERSION_LOCATOR.replace("=", " ", 1))),
    ("version-file-without-match", version_file("build unknown\nno numbers here\n"),
     "0.0.0", images.SMALL_MANAGED_ID, True,
     "%s:10: %s has a regular expression that matches nothing in its file; 0.0.0 is used"
     % (CONFIG, VERSION_LOCATOR.replace("=", " ", 1))),
    ("version-file-with-match", version_file("product x\nbuild 7.1.3 (2024)\n"), "7.1.3",
     images.SMALL_MANAGED_ID, True, ""),
]


@pytest.mark.parametrize("case", CONFIG_CASES, ids=[c[0] for c in CONFIG_CASES])
def test_configuration_faults_leave_the_defaults_and_the_daemon_serving(case, image):
    name, setup, firmware, managed_id, logging, said = case
    setup(image)
    mark = image.log.mark()
    try:
        with image.start() as run:
            reports = run.first_connect()
            answer = run.answer()
            assert run.daemon.running()
            output = daemons.output(run.daemon)
    finally:
        image.reset_config()
    assert output == (said + "\n" if said else ""), output
    assert reports and reports[0]["member"] == "dev_inf", reports
    assert reports[0]["version"] == images.VERSION_PREFIX + firmware
    assert answer == device_id(images.install_id(image.root), managed_id)
    new = image.log.since(mark)
    # The settings in force are evidence, written whatever TAV_DEBUG says; so are the
    # problems, as warnings.
    settings = [line for line in new if line.startswith("settings from %s" % CONFIG)]
    assert len(settings) == 1, new
    if said:
        assert any(said.split(": ", 1)[1] in line for line in new), new
    if logging:
        assert "client informs connect" in new and "reply device info" in new
    else:
        assert new == settings


# ---- the installation id file --------------------------------------------------------------

ID_FILE = tavimage.DATA_DIR + ".installation/id"


def id_directory(path):
    os.mkdir(path)


def id_symlink_loop(path):
    os.symlink("id", path)


ID_CASES = [
    # (id, set-up, the daemon's log line, None for none)
    # A directory passes the read check and opens, but reads nothing: an empty id.
    ("directory", id_directory, None),
    # Neither readable nor creatable: a new id cannot be kept, and the id stays empty.
    ("unopenable", id_symlink_loop, "create installation id file error"),
]


@pytest.mark.parametrize("case", ID_CASES, ids=[c[0] for c in ID_CASES])
def test_installation_id_file_unreadable(case, image):
    name, setup, line = case
    path = image.path(ID_FILE)
    saved = images.install_id(image.root)
    os.unlink(path)
    setup(path)
    mark = image.log.mark()
    try:
        with image.start() as run:
            run.first_connect()
            answer = run.answer()
            assert run.alive()
    finally:
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        else:
            os.unlink(path)
        with open(path, "w") as f:
            f.write(saved)
    assert answer == device_id("")
    if line:
        assert count(image.log.since(mark), line) == 1


def test_installation_id_made_anew_when_the_file_is_gone(image):
    os.unlink(image.path(ID_FILE))
    with image.start() as run:
        run.first_connect()
        first = run.answer()
    made = images.install_id(image.root)
    assert len(made) == 64 and made.isalnum() and made == made.lower()
    assert first == device_id(made)
    with image.start() as run:
        run.first_connect()
        assert run.answer() == first


# ---- the log directory taken away while a job runs -----------------------------------------

class LogOutages:
    """Ways of taking the log directory away from the running daemon and giving it back.
    Root writes through any mode, so "read-only" is a read-only bind mount in the daemon's
    mount namespace."""

    def __init__(self, run):
        self.run = run
        self.log_dir = images.data_path(run.image.root, "log")
        self.data_dir = images.data_path(run.image.root).rstrip("/")

    def _read_only(self, path):
        daemons.in_namespace(self.run.daemon, ["mount", "--bind", path, path])
        daemons.in_namespace(self.run.daemon, ["mount", "-o", "remount,bind,ro", path])

    def _unmount(self, path):
        daemons.in_namespace(self.run.daemon, ["umount", path])

    def read_only(self):
        self._read_only(self.log_dir)
        return lambda: self._unmount(self.log_dir)

    def removed_parent_read_only(self):
        shutil.rmtree(self.log_dir)
        self._read_only(self.data_dir)
        return lambda: self._unmount(self.data_dir)

    def removed(self):
        shutil.rmtree(self.log_dir)
        return lambda: None


def log_files(directory):
    """The names in the log directory with the identity of each, or None without it."""
    if not os.path.isdir(directory):
        return None
    return {n: os.stat(os.path.join(directory, n)).st_ino for n in os.listdir(directory)}


OUTAGES = [
    # (name, LogOutages method, what the log directory shows while it lasts)
    # Read-only: nothing can be made or replaced in it. The day file the daemon already
    # has open stays writable to it (the read-only mount is a later one), so the files
    # stay the same and that one may grow.
    ("log directory read-only", "read_only", "same files"),
    # Gone, with nowhere to make it again: nothing is written at all.
    ("log directory removed, data directory read-only", "removed_parent_read_only", "frozen"),
    ("log directory removed (the logger makes it again)", "removed", None),
]


class JobFeed:
    """Attest jobs on the agent's connection, one after another for as long as reports are
    wanted, each with its reports."""

    def __init__(self, run):
        self.run = run
        self.done = []          # (cmd, reports) of the jobs that ended
        self.cmd = None
        self.reports = []

    def _take(self, r):
        if r["member"] == "dev_inf":
            return
        self.reports.append(r)
        if r["member"] == "ats_end":
            self.done.append((self.cmd, self.reports))
            self.cmd, self.reports = None, []

    def take_queued(self):
        for _, payload in self.run.agent.quiet(self.run.conn, 0):
            self._take(schema.decode_report(self.run.image.pb, payload))

    def next_report(self):
        """The next report of a running job; starts a job when none runs."""
        if self.cmd is None:
            self.cmd = CMD + len(self.done)
            self.run.agent.command(self.run.conn, "ats_cmd", self.cmd)
        r = self.run.agent.next_report(self.run.conn, jobs.JOB_TIMEOUT)
        assert r is not None, "the job stopped after %d reports" % len(self.reports)
        self._take(r)
        return r

    def finish(self):
        while self.cmd is not None:
            self.next_report()
        return self.done


def test_log_directory_removed_and_read_only_while_a_job_runs(image):
    with image.start() as run:
        run.first_connect()
        exp = jobs.expected(image.root, run.daemon, image.workspace)
        want = device_id(images.install_id(image.root))
        run.agent.open("aux")
        outages = LogOutages(run)
        feed = JobFeed(run)
        feed.next_report()
        for name, method, shows in OUTAGES:
            feed.take_queued()
            restore = getattr(outages, method)()
            try:
                before = log_bytes(outages.log_dir), log_files(outages.log_dir)
                time.sleep(0.3)
                feed.take_queued()
                # The job steps on: a report made while the log is away.
                feed.next_report()
                assert run.answer("aux") == want, "not served while: " + name
                if shows == "frozen":
                    assert log_bytes(outages.log_dir) == before[0], name
                elif shows == "same files":
                    assert log_files(outages.log_dir) == before[1], name
            finally:
                restore()
            # The logger notices a removed day file within about a second: the agent is
            # asked again until its answer is logged.
            mark = image.log.mark()

            def logged_again():
                assert run.answer("aux") == want
                return "reply device info" in image.log.since(mark)
            logs.wait_for(logged_again, 10, "logging to resume after: " + name)
        done = feed.finish()
        assert run.alive()
    for cmd, reports in done:
        jobs.check_attest(reports, exp, cmd)


# ---- the data filesystem full --------------------------------------------------------------

@contextlib.contextmanager
def tmpfs_data(image, size):
    """A small tmpfs as the image's data directory, mounted before the daemon starts (its
    mount namespace is a copy of ours at that moment)."""
    path = images.data_path(image.root).rstrip("/")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", path],
                   check=True)
    try:
        subprocess.run(["mount", "--make-private", path], check=True)
        yield path
    finally:
        if subprocess.run(["umount", path]).returncode != 0:
            subprocess.run(["umount", "-l", path])


def fill(directory):
    """Writes a file until the filesystem has no room left; returns its path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return path


def test_data_filesystem_full_while_running(image):
    with tmpfs_data(image, "1m") as data:
        with image.start() as run:
            run.first_connect()
            want = device_id(images.install_id(image.root))
            exp = jobs.expected(image.root, run.daemon, image.workspace)
            log_dir = os.path.join(data, "log")
            filler = fill(data)
            before = log_bytes(log_dir)
            # The daemon goes on with no room for its log: served, and a job runs through.
            assert run.answer() == want
            reports = jobs.run_job(run.agent, run.conn, "ats_cmd", CMD + 1)
            jobs.check_attest(reports, exp, CMD + 1)
            # At most the rest of the last page of the day file took lines.
            assert log_bytes(log_dir) - before <= 4096
            os.unlink(filler)
            mark = image.log.mark()
            assert run.answer() == want
            assert "reply device info" in image.log.since(mark), "logging did not resume"
            assert run.alive()


@pytest.fixture(scope="module")
def full_at_first_start(image):
    """Two starts on a fresh data filesystem: the first with no room left at all, the
    second after room was made. The device-information answers of both."""
    with tmpfs_data(image, "256k") as data:
        fill(data)
        with image.start() as run:
            run.first_connect()
            first = (run.answer(), run.alive())
        os.unlink(os.path.join(data, "filler"))
        with image.start() as run:
            run.first_connect()
            second = (run.answer(), run.alive())
    return first, second


def test_data_filesystem_full_at_the_first_start(full_at_first_start):
    for answer, alive in full_at_first_start:
        assert alive
        assert answer is not None and answer.startswith(device_id("")), answer


def test_data_filesystem_full_at_the_first_start_leaves_no_empty_id(full_at_first_start):
    # The first start could not keep its id and runs without one; the next start, with
    # room again, makes a whole new id instead of reading an empty file.
    first, second = full_at_first_start[0][0], full_at_first_start[1][0]
    assert first == device_id(""), first
    assert len(second) == len(device_id("")) + 64, second


# ---- protected files truncated and replaced while a job hashes them ------------------------

BIG = 1 << 30          # sparse: read at memory speed, hashed for a good part of a second
TRUNCATED = "/system/bin/big-truncated.bin"
REPLACED = "/system/bin/big-replaced.bin"
# Small files late in the walk, changed while the job is at its first items.
LATE_TRUNCATED = "/etc/init.d/S10-truncated.sh"
LATE_REPLACED = "/etc/init.d/S20-replaced.sh"
LATE_CONTENT = b"#!/bin/sh\n" + b"echo a line of a start script\n" * 40


def zero_sha1(size):
    h = hashlib.sha1()
    block = bytes(1 << 20)
    while size:
        n = min(size, len(block))
        h.update(block[:n])
        size -= n
    return h.digest()


def zero_prefix(digest, limit, step=4096):
    """The length of the run of zero bytes whose SHA-1 is digest, searched in steps of step
    up to limit; None when there is none."""
    h = hashlib.sha1()
    block = bytes(step)
    for k in range(0, limit + 1, step):
        if k:
            h.update(block)
        if h.copy().digest() == digest:
            return k
    return None


class OpenWatcher:
    """Watches the daemon's descriptors and acts on a file the moment the daemon has it
    open: truncates one, replaces the other with a new file."""

    def __init__(self, pid, actions):
        self.pid = pid
        self.actions = dict(actions)   # image path -> function
        self.done = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        fd_dir = "/proc/%d/fd" % self.pid
        while self.actions and not self._stop.is_set():
            try:
                links = [os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir)]
            except OSError:
                links = []
            for path in list(self.actions):
                if any(link.endswith(path) for link in links):
                    self.actions.pop(path)()
                    self.done.append(path)
            time.sleep(0.0005)

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def test_protected_files_truncated_and_replaced_while_a_job_hashes_them(image):
    host = image.path
    for path in (TRUNCATED, REPLACED):
        with open(host(path), "wb") as f:
            f.truncate(BIG)
    for path in (LATE_TRUNCATED, LATE_REPLACED):
        with open(host(path), "wb") as f:
            f.write(LATE_CONTENT)
        os.chmod(host(path), 0o755)

    def replace(path, content):
        tmp = host(path) + ".new"
        with open(tmp, "wb") as f:
            f.write(content)
        os.replace(tmp, host(path))

    def change_late_files(report):
        if report["member"] == "ats_fil" and report["path"].startswith("mem:"):
            os.truncate(host(LATE_TRUNCATED), 25)
            replace(LATE_REPLACED, b"#!/bin/sh\necho replaced\n")

    big_mode = "mode:100644|size:%d|type:0" % BIG
    mark = image.log.mark()
    try:
        with image.start() as run:
            run.first_connect()
            watcher = OpenWatcher(run.daemon.pid, {
                TRUNCATED: lambda: os.truncate(host(TRUNCATED), 0),
                REPLACED: lambda: replace(REPLACED, b"new bytes\n")})
            try:
                reports = jobs.run_job(run.agent, run.conn, "ats_cmd", CMD + 2,
                                      on_report=change_late_files)
            finally:
                watcher.stop()
            assert sorted(watcher.done) == sorted([TRUNCATED, REPLACED]), \
                "the daemon was not seen hashing the big files"
            assert run.alive()
            assert run.answer() == device_id(images.install_id(image.root))
            # What the image holds now: the truncated big file is empty.
            exp = jobs.expected(image.root, run.daemon, image.workspace)
            log = image.log.since(mark)
    finally:
        for path in (TRUNCATED, REPLACED, LATE_TRUNCATED, LATE_REPLACED):
            if os.path.exists(host(path)):
                os.unlink(host(path))

    # The job ended with end reports that cover exactly the items that arrived.
    assert reports[-1]["member"] == "ats_end"
    assert jobs.self_consistent(reports)
    items = {p: (a, s) for p, a, s in jobs.attest_summary(reports)[0]}
    # The replaced file was hashed as it was when opened: the whole of its old bytes.
    assert items.pop(REPLACED) == (big_mode, expect.tavhex(zero_sha1(BIG)))
    # The truncated file: its old attributes and a part of its bytes, cut where the
    # truncation came, or, cut before the first read, left out: it had bytes when opened
    # and gave none.
    if TRUNCATED in items:
        attribute, digest = items.pop(TRUNCATED)
        assert attribute == big_mode
        k = zero_prefix(jobs.tavhex_bytes(digest), BIG)
        assert k is not None and 0 < k < BIG, "not a prefix cut by the truncation"
    else:
        assert "_update_file_checksum failed: " + TRUNCATED in log, "skipped without a word"
    # Everything else, the small files changed before their turn included, is as the image
    # holds it now.
    want = exp.attest_items()
    assert [i for i in jobs.attest_summary(reports)[0] if i[0] not in (TRUNCATED, REPLACED)] \
        == [w for w in want if w[0] not in (TRUNCATED, REPLACED)]
    # (The small files were changed before the daemon came to them.)
    late = {p: (a, s) for p, a, s in want if p in (LATE_TRUNCATED, LATE_REPLACED)}
    assert late[LATE_TRUNCATED][0] == "mode:100755|size:25|type:3"
    assert late[LATE_REPLACED][0] == "mode:100644|size:24|type:3"

