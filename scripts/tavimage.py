#!/usr/bin/python3
"""Device images for tavd: a fresh root directory laid out like a device, and tavd run in
it with chroot inside private mount, network and pid namespaces.

Used by scripts/run and by the end-to-end tests (tests/e2e). Standard library only.

Layout of an image:
  /system/tav/bin/tavd              the daemon (its home is /system/tav/)
  /system/tav/etc/configure.ini     its configuration (data in /data/tav/, logging on)
  /system/bin/sagent                the agent tool tavctl, the configured security agent
  /data/tav/                        the data directory (installation id, log/)
  /dev, /proc                       mount points: a tmpfs and the namespace's proc
  the shared libraries and the ELF loader that ldd lists, at the paths ldd gives
  a few sample files in the protected paths (see SAMPLES)

An image for a tavd of another machine (a 64-bit ARM build on an x86-64 host) also gets the
static user-mode emulator (EMULATOR_PATH) and the target's libraries and loader, listed by
that loader run under the emulator; tavd is then started as "qemu-aarch64-static -cpu max
tavd" (the maximal CPU model, with the ARMv8 crypto extensions). The emulator writes every
block of the daemon's code that it translates, headed by its symbol, to CODE_TRACE_PATH, which
shows which routines ran. The file IMAGE_INFO at the image's root records the emulator for
Daemon.

Running: `unshare` makes the namespaces; its child, a small shell, is pid 1 there. It mounts
proc and the tmpfs, brings lo up, makes any read-only binds and starts tavd with chroot, then
waits for it. tavd is stopped by its own pid (SIGTERM), which lets the shell end; the shell
itself is only killed (SIGKILL, by pid) when tavd does not go. Agents run inside the same
namespaces and root through `nsenter`, so the daemon sees their executables at image paths.

CLI (used by scripts/run):
  tavimage.py build ROOT --tavd PATH [--tavctl PATH]
  tavimage.py build ROOT --deb PACKAGE   the package unpacked as it is (/usr/sbin/tavd, ...)
  tavimage.py start ROOT            start tavd, write ROOT.state, print its pid
  tavimage.py exec ROOT -- ARGV...  run ARGV inside the image next to tavd (the package's
                                    tavctl of an emulated package: through the emulator)
  tavimage.py stop ROOT             stop what `start` started
"""

import argparse
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

# The daemon's protected paths, in walk order.
PROTECTED_PATHS = [
    "/lib", "/lib64", "/usr/lib", "/usr/lib64", "/system/lib", "/system/lib64",
    "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/libexec", "/system/bin",
    "/system/xbin", "/system/tav/bin", "/system/sbin", "/etc/init.d", "/etc/systemd",
    "/etc/inittab", "/etc/sysconfig", "/etc/sysctl.d",
]

TAVD_PATH = "/system/tav/bin/tavd"
CONFIG_PATH = "/system/tav/etc/configure.ini"
AGENT_PATH = "/system/bin/sagent"
EMULATOR_PATH = "/opt/qemu/qemu-aarch64-static"   # outside the protected paths: never hashed
IMAGE_INFO = "/.tavimage.json"
CODE_TRACE_PATH = "/tmp/tavd-code-trace.txt"       # an emulated daemon's translated code
DEB_TAVD_PATH = "/usr/sbin/tavd"                    # tavd as the Debian package installs it
DEB_TAVCTL_PATH = "/usr/bin/tavctl"                 # tavctl, the package's configured agent
DEB_CONFIG_PATH = "/etc/tavd/configure.ini"
DATA_DIR = "/data/tav/"
SOCKET_PATH = "/dev/socket/logd_client"

# Filesystems on which the daemon's file scan does not descend (proc, sysfs, tmpfs).
_SKIPPED_FSTYPES = {0x9FA0, 0x62656572, 0x1021994}

# Sample files in protected paths: (path, mode, content). Content None makes an empty file;
# ("symlink", target) a symbolic link; ("fifo",) a named pipe; ("copy-small-lib",) a copy
# of the smallest shared library the binaries need. Kept small: the daemon hashes one file
# per 200 ms step.
SAMPLES = [
    ("/etc/inittab", 0o644, b"id:3:initdefault:\nsi::sysinit:/etc/init.d/rcS\n"),
    ("/etc/init.d/rcS.sh", 0o755, b"#!/bin/sh\nmount -a\n"),
    ("/etc/sysctl.d", None, ("dir",)),                     # empty directory: nothing to report
    ("/system/bin/setup.sh", 0o755, b"#!/system/bin/sh\necho set up\n"),
    ("/system/bin/Zygote.rc", 0o600, b"service zygote /system/bin/app_process\n"),
    ("/system/bin/empty.conf", 0o644, None),               # empty: an item of no bytes
    ("/system/bin/link-to-setup", None, ("symlink", "setup.sh")),  # link: never reported
    ("/system/bin/linkdir", None, ("symlink", "alpha")),   # link to a directory: not entered
    ("/system/bin/pipe", 0o644, ("fifo",)),                # named pipe: never reported
    ("/system/bin/short-elf.sh", 0o755, b"\x7fELF\x02\x01\x01\x00\x00\x00"),   # 10 bytes: not ELF
    ("/system/bin/tiny-elf", 0o755, b"\x7fELF\x02\x01\x01\x00\x00\x00\x00"),   # 11 bytes: ELF
    ("/system/bin/alpha/a.txt", 0o644, b"alpha\n"),
    ("/system/bin/beta/b.txt", 0o644, b"beta\n"),
    ("/system/bin/beta/deeper/tool.sh", 0o700, b"#!/bin/sh\nexit 0\n"),
    ("/system/xbin/only/leaf/file.bin", 0o644, bytes(range(256))),  # dirs holding only dirs
    ("/system/lib64/libsample.so", 0o644, ("copy-small-lib",)),
]


class ImageError(Exception):
    pass


def _log(quiet, text):
    if not quiet:
        print(text, flush=True)


def fstype(path):
    """The statfs filesystem type number of path."""
    out = subprocess.run(["stat", "-f", "-c", "%t", path], check=True, capture_output=True,
                         text=True).stdout.strip()
    return int(out, 16)


def scanned_filesystem(path):
    """True when path is on a filesystem the daemon's file scan descends on (a disk
    filesystem, not proc, sysfs or tmpfs): where an image can be built."""
    return fstype(path) not in _SKIPPED_FSTYPES


# ELF machine numbers of the programs an image can run, and what runs them on this host.
_EM_X86_64, _EM_AARCH64 = 62, 183
_FOREIGN = {
    _EM_AARCH64: {"emulator": "qemu-aarch64-static", "loader": "/lib/ld-linux-aarch64.so.1",
                  "args": ["-cpu", "max"]},
}


def elf_machine(path):
    """The e_machine field of an ELF file, or None for anything else (a script)."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return struct.unpack_from("<H", head, 18)[0]


def foreign(binary):
    """How this host runs binary when it is built for another machine, else None."""
    machine = elf_machine(binary)
    native = {"x86_64": _EM_X86_64, "aarch64": _EM_AARCH64}.get(os.uname().machine)
    if machine is None or machine == native:
        return None
    if machine not in _FOREIGN:
        raise ImageError("%s: no emulator for ELF machine %d" % (binary, machine))
    return _FOREIGN[machine]


def sanitizer(binary):
    """"address" or "thread" for a binary built with that sanitizer, else None."""
    with open(binary, "rb") as f:
        data = f.read()
    for name, marker in (("address", b"AddressSanitizer"), ("thread", b"ThreadSanitizer")):
        if marker in data:
            return name
    return None


def shared_libraries(binary):
    """The shared libraries and the loader that ldd lists for binary, as absolute paths. A
    program of another machine is listed by its own loader under the emulator."""
    how = foreign(binary)
    if how:
        emulator = shutil.which(how["emulator"])
        if not emulator:
            raise ImageError("%s needs %s" % (binary, how["emulator"]))
        argv = [emulator, how["loader"], "--list", binary]
    else:
        argv = ["ldd", binary]
    res = subprocess.run(argv, capture_output=True, text=True)
    if res.returncode != 0:
        if "not a dynamic executable" in res.stdout + res.stderr:
            return []
        raise ImageError("ldd %s failed: %s" % (binary, res.stderr.strip()))
    libs = []
    for line in res.stdout.splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].split()
            if not target or target[0] == "not":
                raise ImageError("%s: missing library: %s" % (binary, line))
            path = target[0]
        else:
            path = line.split()[0] if line else ""
        if path.startswith("/"):
            libs.append(path)
    return libs


def _copy_file(src, root, dest, mode=None):
    target = root + dest
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(src, target)  # follows symbolic links: the image gets the real bytes
    os.chmod(target, mode if mode is not None else stat.S_IMODE(os.stat(src).st_mode))


def write_config(root, agent_path=AGENT_PATH, managed_id=None, managed_version=None,
                 debug=1, attestation=None):
    """(Re)writes the daemon's configuration file of the image. attestation: settings of
    the [attestation] section, a dict such as {"DIGESTS": "sha1,sha256"}."""
    lines = [
        "; tavd configuration of this device image",
        "[system]",
        "TAV_DATA=" + DATA_DIR,
        "TAV_DEBUG=%d" % debug,
        "SAGENT_PATH=" + agent_path,
        "; SAGENT_UID is not set: the agent is served as the daemon's default uid, 0",
    ]
    if managed_id is not None or managed_version is not None:
        lines.append("[device]")
        if managed_version is not None:
            lines.append("MANAGED_VERSION=version://string:" + managed_version)
        if managed_id is not None:
            lines.append("MANAGED_ID=managedid://string:" + managed_id)
    if attestation:
        lines.append("[attestation]")
        lines += ["%s=%s" % item for item in sorted(attestation.items())]
    path = root + CONFIG_PATH
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def _set_agent_path(config, agent_path):
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(re.sub(r"(?m)^SAGENT_PATH *=.*$", "SAGENT_PATH = " + agent_path, text))


def build_image(root, tavd=None, tavctl=None, extra_binaries=(), agent_path=AGENT_PATH,
                managed_id=None, managed_version=None, quiet=True, deb=None):
    """Builds a fresh device image at root (which must not exist or be empty).

    extra_binaries: (source, image path) pairs of further executables, whose libraries are
    copied too (the e2e tests add the Python interpreter this way).
    deb: a Debian package of tavd, unpacked into the image as it is (DEB_TAVD_PATH and its
    configuration file) in place of tavd and the image's configuration; its tavctl
    (DEB_TAVCTL_PATH) is the agent its configuration serves.
    """
    if os.path.exists(root) and os.listdir(root):
        raise ImageError("%s exists and is not empty" % root)
    os.makedirs(root, exist_ok=True)
    if not scanned_filesystem(root):
        raise ImageError("%s is on a filesystem the daemon does not scan (type 0x%x); "
                         "put the image on a disk filesystem" % (root, fstype(root)))

    tavd_path = TAVD_PATH
    if deb:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        tavd_path = DEB_TAVD_PATH
        tavd = root + tavd_path
        tavctl = root + DEB_TAVCTL_PATH
    binaries = [(tavd, tavd_path, 0o755)]
    how = foreign(tavd)
    info = {"tavd": tavd_path}
    if how:
        emulator = shutil.which(how["emulator"])
        _copy_file(emulator, root, EMULATOR_PATH, 0o755)
        info["emulator"] = [EMULATOR_PATH] + how["args"] + ["-d", "in_asm", "-D",
                                                            CODE_TRACE_PATH]
    if tavctl and deb and foreign(tavctl):
        # The daemon knows its agent by the peer's executable, which for an emulated tavctl
        # is the emulator: the emulator goes to AGENT_PATH, which the image's configuration
        # serves in place of the package's tavctl, and runs that tavctl.
        _copy_file(emulator, root, AGENT_PATH, 0o755)
        _set_agent_path(root + DEB_CONFIG_PATH, AGENT_PATH)
        info["agent"] = [AGENT_PATH] + how["args"] + [DEB_TAVCTL_PATH]
    elif deb:
        info["agent"] = [DEB_TAVCTL_PATH]
    if deb:
        # Already in place from the package; listed for the libraries it needs.
        binaries.append((tavctl, DEB_TAVCTL_PATH, 0o755))
    elif tavctl:
        binaries.append((tavctl, AGENT_PATH, 0o755))
    with open(root + IMAGE_INFO, "w") as f:
        json.dump(info, f)
    binaries += [(src, dest, 0o755) for src, dest in extra_binaries]

    libs = []
    for src, dest, mode in binaries:
        _log(quiet, "  %-28s <- %s" % (dest, src))
        if os.path.realpath(src) != os.path.realpath(root + dest):
            _copy_file(src, root, dest, mode)
        for lib in shared_libraries(src):
            if lib not in libs:
                libs.append(lib)
    for lib in libs:
        _log(quiet, "  %s" % lib)
        _copy_file(lib, root, lib)

    small_lib = min((l for l in libs if ".so" in os.path.basename(l)),
                    key=lambda l: os.stat(l).st_size, default=None)
    for path, mode, content in SAMPLES:
        target = root + path
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, tuple):
            if content[0] == "dir":
                os.makedirs(target, exist_ok=True)
            elif content[0] == "symlink":
                os.symlink(content[1], target)
            elif content[0] == "fifo":
                os.mkfifo(target, mode)
            elif content[0] == "copy-small-lib" and small_lib:
                _copy_file(small_lib, root, path, mode)
            continue
        with open(target, "wb") as f:
            f.write(content or b"")
        os.chmod(target, mode)

    for d in ("/dev", "/proc", "/tmp") + (() if deb else (DATA_DIR,)):
        os.makedirs(root + d, exist_ok=True)
    if not deb:
        write_config(root, agent_path, managed_id, managed_version)


def capture_running(pid):
    """True once the process has a packet socket that receives: /proc/<pid>/net/packet lists
    the sockets of its network namespace, and the R column is 1 once one is bound to a
    protocol (the daemon sets its filter and ring up before it binds)."""
    try:
        with open("/proc/%d/net/packet" % pid) as f:
            rows = [line.split() for line in f.read().splitlines()[1:]]
    except OSError:
        return False
    return any(len(row) > 5 and row[5] == "1" for row in rows)


def wait_until(predicate, timeout, every=0.05):
    """True once predicate() is true, polled every so many seconds; False when timeout
    seconds passed first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(every)
    return True


def wait_capture_running(pid, timeout=20.0):
    """Waits up to timeout seconds for capture_running(pid); its last answer."""
    return wait_until(lambda: capture_running(pid), timeout)


def image_info(root):
    """What build_image recorded about the image (the emulator, if any)."""
    try:
        with open(root + IMAGE_INFO) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


# ---- processes ---------------------------------------------------------------------------

def _proc_stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def alive(pid):
    st = _proc_stat(pid)
    return st is not None and st[0] not in ("Z", "X")


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _proc_stat(int(name))
            if st and st[1] == pid:
                out.append(int(name))
    return out


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def wait_gone(pid, timeout):
    end = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def kill_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


# pid 1 of the namespaces: mounts, lo, binds, then tavd under chroot; waits for it.
_SUPERVISOR = r'''
set -e
root=$1; errfile=$2; command=$3; mask=$4; shift 4
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
mknod -m 0666 "$root/dev/null" c 1 3
ip link set lo up
while [ $# -ge 2 ]; do
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mount -o remount,bind,ro "$root$2"
  shift 2
done
cd "$root"
umask "$mask"
chroot "$root" $command </dev/null >>"$errfile" 2>&1 &
wait $! 2>/dev/null
'''


class Daemon:
    """tavd running in an image. Start with start(); stop with stop()."""

    def __init__(self, root, stderr_path=None, binds=(), env=None, wrapper=(), umask=0o022):
        self.root = os.path.abspath(root)
        self.stderr_path = os.path.abspath(stderr_path or self.root + ".tavd-output.txt")
        self.binds = list(binds)           # (host directory, image directory), read-only
        self.env = env                     # extra environment for tavd (sanitizer options)
        self.unshare_pid = self.shell_pid = self.pid = None
        self._popen = None
        info = image_info(self.root)
        self.tavd_path = info.get("tavd", TAVD_PATH)
        # tavd's own program, or the emulator that runs it: what /proc/PID/exe shows.
        self.emulator = info.get("emulator", [])
        self.exe = self.root + (self.emulator[0] if self.emulator else self.tavd_path)
        self.wrapper = list(wrapper)       # image programs that start tavd (setpriv)
        self.umask = umask                 # the file mode creation mask tavd starts with

    # The daemon's environment: nothing of ours but the sanitizer settings.
    def _tavd_env(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(self.env or {})
        return env

    def start(self, timeout=30.0, detach=False):
        argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child",
                "--propagation", "private", "sh", "-c", _SUPERVISOR, "supervisor",
                self.root, self.stderr_path,
                " ".join(self.wrapper + self.emulator + [self.tavd_path]),
                "%04o" % self.umask]
        for host, inside in self.binds:
            argv += [host, inside]
        # Detached (the CLI), the sandbox must not hold the caller's output open: a shell's
        # $(...) would wait for it. Its messages then go to the daemon's output file.
        out = open(self.stderr_path, "ab") if detach else None
        self._popen = subprocess.Popen(argv, env=self._tavd_env(), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=out, start_new_session=detach)
        if out:
            out.close()
        self.unshare_pid = self._popen.pid
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self._popen.poll() is not None:
                raise ImageError("the sandbox ended at start (status %d); see %s"
                                 % (self._popen.returncode, self.stderr_path))
            if self.shell_pid is None:
                kids = children(self.unshare_pid)
                self.shell_pid = kids[0] if kids else None
            if self.shell_pid is not None and self.pid is None:
                for kid in children(self.shell_pid):
                    if exe_of(kid) == self.exe:
                        self.pid = kid
            if self.pid is not None and os.path.exists(self.inside(SOCKET_PATH)):
                return self
            time.sleep(0.05)
        self.stop()
        raise ImageError("tavd did not open %s within %.0f s; see %s"
                         % (SOCKET_PATH, timeout, self.stderr_path))

    def inside(self, path):
        """The host path of an image path as the daemon sees it (its mounts included)."""
        return "/proc/%d/root%s" % (self.pid, path)

    def running(self):
        return self.pid is not None and alive(self.pid) and exe_of(self.pid) == self.exe

    def nsenter_argv(self, argv):
        return [shutil.which("nsenter") or "nsenter", "--target", str(self.pid), "--mount", "--net", "--pid",
                "--root", "--wd", "--"] + list(argv)

    def spawn(self, argv, env=None, **popen_args):
        """Starts argv inside the image next to tavd (same namespaces and root)."""
        return subprocess.Popen(self.nsenter_argv(argv), env=env or {"PATH": "/system/bin"},
                                **popen_args)

    def run(self, argv, env=None, timeout=None, **popen_args):
        """Runs argv inside the image; a CompletedProcess. On timeout ends it by pid."""
        if popen_args.pop("capture_output", False):
            popen_args.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p = self.spawn(argv, env=env, **popen_args)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_process(p.pid)
            out, err = p.communicate()
            raise subprocess.TimeoutExpired(argv, timeout, out, err)
        return subprocess.CompletedProcess(argv, p.returncode, out, err)

    def stop(self, timeout=10.0):
        """Stops tavd by its pid, then waits for the sandbox to end."""
        if self.pid is not None and self.running():
            kill_pid(self.pid, signal.SIGTERM)
            if not wait_gone(self.pid, timeout):
                kill_pid(self.pid, signal.SIGKILL)
        if self.shell_pid is not None and not wait_gone(self.shell_pid, timeout):
            kill_pid(self.shell_pid, signal.SIGKILL)  # pid 1: takes the namespace with it
        if self._popen is not None:
            try:
                self._popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self._popen.kill()
                self._popen.wait()
        elif self.unshare_pid is not None and not wait_gone(self.unshare_pid, timeout):
            kill_pid(self.unshare_pid, signal.SIGKILL)
        self.pid = None

    # State for the CLI, whose start and stop run in different processes.
    def save(self, path):
        with open(path, "w") as f:
            json.dump({"root": self.root, "unshare": self.unshare_pid,
                       "shell": self.shell_pid, "tavd": self.pid,
                       "stderr": self.stderr_path}, f)

    @classmethod
    def load(cls, path):
        with open(path) as f:
            s = json.load(f)
        d = cls(s["root"], s["stderr"])
        # Only pids that still are what we started count; a reused pid is left alone.
        unshare = s["unshare"] or 0
        d.unshare_pid = unshare if (exe_of(unshare) or "").endswith("/unshare") else None
        shell = s["shell"] or 0
        d.shell_pid = shell if d.unshare_pid and (_proc_stat(shell) or ("", 0))[1] == unshare \
            else None
        d.pid = s["tavd"] if exe_of(s["tavd"] or 0) == d.exe else None
        return d


def end_process(pid, timeout=5.0):
    """Ends a process started with nsenter: its children first, each by its own pid."""
    for kid in children(pid):
        kill_pid(kid, signal.SIGKILL)
        wait_gone(kid, timeout)
    kill_pid(pid, signal.SIGKILL)


def close_process(proc, timeout=10.0):
    """Ends a process started with nsenter that exits when its standard input closes (an
    in-image agent or peer); one that does not is ended by its pid."""
    try:
        proc.stdin.close()
        proc.wait(timeout)
    except (OSError, subprocess.TimeoutExpired):
        end_process(proc.pid)
        proc.wait()


# ---- CLI ---------------------------------------------------------------------------------

def _state_path(root):
    return os.path.abspath(root).rstrip("/") + ".state"


def main(argv=None):
    ap = argparse.ArgumentParser(description="Build a tavd device image and run tavd in it.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build", help="make a fresh image")
    b.add_argument("root")
    b.add_argument("--tavd")
    b.add_argument("--tavctl")
    b.add_argument("--deb", help="a tavd Debian package to unpack instead of --tavd/--tavctl")
    b.add_argument("--quiet", action="store_true")
    s = sub.add_parser("start", help="start tavd in the image")
    s.add_argument("root")
    e = sub.add_parser("exec", help="run a command inside the image next to tavd")
    e.add_argument("root")
    e.add_argument("argv", nargs=argparse.REMAINDER)
    t = sub.add_parser("stop", help="stop tavd and its sandbox")
    t.add_argument("root")
    args = ap.parse_args(argv)

    try:
        if args.cmd == "build":
            if not (args.tavd or args.deb):
                ap.error("build needs --tavd or --deb")
            build_image(args.root, args.tavd, args.tavctl, quiet=args.quiet, deb=args.deb)
        elif args.cmd == "start":
            d = Daemon(args.root).start(detach=True)
            d.save(_state_path(args.root))
            print(d.pid)
        elif args.cmd == "exec":
            d = Daemon.load(_state_path(args.root))
            if not d.running():
                print("tavimage: tavd is not running in %s" % args.root, file=sys.stderr)
                return 1
            argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
            agent = image_info(d.root).get("agent")
            if agent and argv[:1] in ([AGENT_PATH], [DEB_TAVCTL_PATH]):
                argv = agent + argv[1:]  # the emulator at the agent path runs tavctl
            return subprocess.call(d.nsenter_argv(argv), env={"PATH": "/system/bin"})
        elif args.cmd == "stop":
            state = _state_path(args.root)
            if os.path.exists(state):
                Daemon.load(state).stop()
                os.unlink(state)
    except (ImageError, OSError, subprocess.CalledProcessError) as err:
        print("tavimage: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
