"""The package as a Debian user installs it, under a live systemd: a minimal Debian root made
with mmdebstrap (systemd, dbus, and the package's dependencies) from the machine's own apt
sources, booted with `systemd-nspawn -b` on a private network, the package installed with
`apt-get install ./tavd_….deb` as the README says, and the service driven through
systemctl and the packaged tavctl, which the package's configuration serves as the agent.
The README's commands for an administrator run here, each section where it belongs. An
upgrade from the package of the previous release (built here from PREVIOUS) ends it.

It takes long (an attest and a measure job over the whole root run to their end, a few
thousand files at five a second each), so it runs only on request: with TAV_LIVE_SYSTEMD=1
in the environment. Where the machine cannot boot a container, it skips with the reason.
The tests of the module run in order on one booted root."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import tavimage
from tavtest import debpkg, suite

ON_REQUEST = "TAV_LIVE_SYSTEMD"
TAVCTL = "/usr/bin/tavctl"
TAVD = "/usr/sbin/tavd"
CONFIG = "/etc/tavd/configure.ini"
OLD_AGENT = "/system/bin/sagent"   # the agent path the previous release's package served
SOCKET = "/dev/socket/logd_client"
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(SOURCE, "README.md")
# The last commit whose package kept tavd in /opt/tav (and its configuration there).
PREVIOUS = "a3c0e0bae743a2db73ed18f4f06a4a05b51ca27b"
PREVIOUS_DIR = "/root/previous"
BOOT_TIMEOUT = 120
JOB_TIMEOUT = 3 * 3600       # only stops a job that hangs
TRIES = 20
# systemd's lines of a unit that failed (the container's own notes about cgroups are none).
UNIT_FAILED = re.compile(r"Failed to listen|Failed to start|Failed with result")
ADMIN_RESTARTS = 60

# systemd-nspawn keeps its propagation directory below /run/systemd/nspawn, which it only
# removes when it is a tmpfs; a private mount namespace gives it one. Without a service
# manager on the host the container neither registers nor gets a scope of its own.
BOOT = ('mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn && '
        'exec systemd-nspawn --quiet -D "$1" -M "$2" -b --register=no --keep-unit '
        '--private-network --console=pipe')


def _suite():
    with open("/etc/os-release") as f:
        m = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M)
    return m.group(1) if m else "stable"


class Machine:
    """A booted Debian root; run() executes a shell command inside it as root."""

    def __init__(self, root, log_path):
        self.root = root
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", BOOT, "boot", root,
             "tavlive%d" % os.getpid()],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.init = None
        end = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < end and self.proc.poll() is None:
            kids = tavimage.children(self.proc.pid)
            if kids:
                self.init = kids[0]
                state = self.run("systemctl is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        self.stop()
        raise RuntimeError("the root did not boot within %d s (see %s)"
                           % (BOOT_TIMEOUT, log_path))

    def run(self, command, check=True, timeout=300):
        r = subprocess.run(["nsenter", "--target", str(self.init), "--all", "--", "/bin/sh",
                            "-c", command],
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"},
                           capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, (command, r.returncode, r.stdout, r.stderr)
        return r

    def show(self, unit, *props):
        out = self.run("systemctl show %s -p %s" % (unit, ",".join(props))).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def stop(self):
        # nspawn powers the container off on SIGTERM.
        if self.proc.poll() is None:
            tavimage.kill_pid(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                tavimage.kill_pid(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


@pytest.fixture(scope="module")
def machine(deb, workspace):
    if os.environ.get(ON_REQUEST) != "1":
        pytest.skip("the package test under a live systemd runs on request: set %s=1"
                    % ON_REQUEST)
    suite.need_root()
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter"):
        if not shutil.which(tool):
            pytest.skip("no %s on this machine" % tool)
    depends = [re.match(r"\s*([^\s(]+)", d).group(1)
               for d in debpkg.control(deb, "Depends").split(",")]
    root = os.path.join(workspace, "live-root")
    r = subprocess.run(["mmdebstrap", "--mode=root", "--variant=minbase",
                        "--include=" + ",".join(["systemd", "systemd-sysv", "dbus"] + depends),
                        _suite(), root], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("no Debian root could be made: " + r.stderr.strip()[-300:])
    shutil.copy(deb, os.path.join(root, "root"))
    try:
        m = Machine(root, os.path.join(workspace, "live-boot.txt"))
    except RuntimeError as e:
        pytest.skip("this machine cannot boot a container: %s" % e)
    yield m
    m.stop()
    subprocess.run(["rm", "-rf", "--one-file-system", root])


def _agent(m, args, timeout=120, agent=TAVCTL):
    return m.run("%s %s" % (agent, args), check=False, timeout=timeout)


def _readme(m, heading, deb, timeout=300, **replace):
    """Runs the README's commands of a section in /root, one by one, each of them to exit 0;
    the package name for this package's architecture, further texts replaced as given."""
    arch = debpkg.control(deb, "Architecture")
    outputs = []
    for command in debpkg.readme_commands(README, heading):
        command = command.replace("_amd64.deb", "_%s.deb" % arch)
        for text, by in replace.items():
            command = command.replace(text, by)
        r = m.run("cd /root && " + command, check=False, timeout=timeout)
        print("+ %s (%d)\n%s" % (command, r.returncode, r.stdout[-1500:]))
        assert r.returncode == 0, (command, r.returncode, r.stdout[-3000:], r.stderr[-3000:])
        outputs.append(r)
    return outputs


def _no_complaint(r):
    """What an installation printed holds no error or warning of dpkg, the scripts or
    systemctl."""
    text = r.stdout + r.stderr
    bad = [l for l in text.splitlines()
           if re.search(r"error|warning|could not|failed|dpkg: ", l, re.I)
           and not l.startswith("debconf: ")]
    assert bad == [], text


def _cursor(m):
    out = m.run("journalctl -n 0 --show-cursor --no-pager").stdout
    return re.search(r"-- cursor: (\S+)", out).group(1)


def _journal(m, cursor, *units):
    units = " ".join("-u " + u for u in units)
    return m.run("journalctl --no-pager -o cat --after-cursor '%s' %s" % (cursor, units)).stdout


def _has_command_line(m):
    """Whether the installed tavd takes options (--version and the rest) rather than running
    whatever it is given."""
    return m.run("grep -q -- check-config %s" % TAVD, check=False).returncode == 0


def test_the_readme_installs_the_package_and_both_units_run(machine, deb):
    cursor = _cursor(machine)
    r = _readme(machine, "Installing", deb, timeout=600)[-1]
    _no_complaint(r)
    assert not UNIT_FAILED.search(_journal(machine, cursor, "tavd.socket", "tavd.service"))
    assert machine.run("systemctl is-enabled tavd.socket tavd.service").stdout.split() == \
        ["enabled", "enabled"]
    assert machine.run("systemctl is-active tavd.socket tavd.service").stdout.split() == \
        ["active", "active"]
    assert machine.run("stat -c %%a %s" % SOCKET).stdout.strip() == "666"
    assert machine.run("stat -c %a /var/lib/tav").stdout.strip() == "700"
    # The daemon has its socket from systemd and tells it when it serves.
    assert machine.show("tavd.service", "Type")["Type"] == "notify"


def test_root_s_tavctl_is_answered_as_installed_and_the_device_matches_itself(machine, deb):
    """The README's verification right after the installation, with the package's
    configuration: the device id, a baseline of the root itself (the image it was made from),
    an attest job checked against it and a measure job, all with tavctl's default options."""
    out = _readme(machine, "Verifying", deb, timeout=JOB_TIMEOUT, IMAGE_DIR="/")
    assert re.match(r"managed_id:0,installation_id:\w{64}$", out[0].stdout.strip()), out[0].stdout
    assert any("verdict   match" in r.stdout for r in out)
    assert any("mes_end" in r.stdout for r in out)


def test_ready_means_served_the_first_device_id_after_every_start(machine):
    failures = []
    for i in range(TRIES):
        action = "restart" if i % 2 else "stop tavd.service && systemctl start"
        machine.run("systemctl %s tavd.service" % action)
        r = _agent(machine, "devinfo")
        if r.returncode != 0 or not r.stdout.startswith("managed_id:"):
            failures.append((i, r.returncode, r.stderr))
    assert failures == []


# Runs in the unit's sandbox (an ExecStartPre= line of a drop-in has the service's
# namespaces, capabilities and system-call filter): reads 8 bytes of the stack of a process
# outside the unit through /proc/PID/mem and writes the same bytes back, so nothing changes
# should the write get through. Leaves "read:STATUS write:STATUS" in the data directory.
MEM_PROBE = r"""#!/bin/sh
p=$(cat /run/tav-probe.pid)
a=$(printf %d 0x$(sed -n 's/-.*\[stack\]$//p' /proc/$p/maps))
dd if=/proc/$p/mem bs=1 skip=$a count=8 of=/var/lib/tav/probe.bytes 2>/dev/null; r=$?
dd if=/var/lib/tav/probe.bytes of=/proc/$p/mem bs=1 seek=$a conv=notrunc 2>/dev/null; w=$?
echo read:$r write:$w >/var/lib/tav/probe
"""
PROBE = "/usr/local/sbin/tav-mem-probe"
DROP_IN = "/etc/systemd/system/tavd.service.d/probe.conf"


def test_a_process_in_the_unit_cannot_write_another_process_memory(machine):
    m = machine
    os.makedirs(m.root + os.path.dirname(DROP_IN), exist_ok=True)
    with open(m.root + PROBE, "w") as f:
        f.write(MEM_PROBE)
    os.chmod(m.root + PROBE, 0o755)
    with open(m.root + DROP_IN, "w") as f:
        f.write("[Service]\nExecStartPre=%s\n" % PROBE)
    m.run("sleep 3600 </dev/null >/dev/null 2>&1 & echo $! >/run/tav-probe.pid")
    try:
        m.run("systemctl daemon-reload && systemctl restart tavd.service")
        probe = m.run("cat /var/lib/tav/probe").stdout.split()
        # The memory can be read (the daemon may ptrace), and not written.
        assert probe[0] == "read:0", probe
        assert probe[1] != "write:0", "a process in the unit wrote into another's memory"
        # The daemon still reads a peer's executable link: the agent is served.
        r = _agent(m, "devinfo")
        assert r.returncode == 0 and r.stdout.startswith("managed_id:"), (r.returncode, r.stderr)
    finally:
        os.unlink(m.root + DROP_IN)
        os.unlink(m.root + PROBE)
        m.run("rm -f /var/lib/tav/probe /var/lib/tav/probe.bytes; kill $(cat /run/tav-probe.pid); "
              "systemctl daemon-reload && systemctl restart tavd.service")


def test_an_administrator_s_restarts_never_use_up_a_start_limit(machine):
    """Far more restarts in a row than any start limit would let through: each one serves."""
    machine.run("for i in $(seq %d); do systemctl restart tavd.service || exit 1; done"
                % ADMIN_RESTARTS, timeout=600)
    assert machine.show("tavd.service", "ActiveState")["ActiveState"] == "active"
    r = _agent(machine, "devinfo")
    assert r.returncode == 0, r.stderr


def test_first_connection_starts_the_stopped_service(machine):
    machine.run("systemctl stop tavd.service")
    assert machine.show("tavd.service", "ActiveState")["ActiveState"] == "inactive"
    # systemd keeps listening; the daemon did not remove systemd's socket.
    assert machine.run("test -S %s" % SOCKET, check=False).returncode == 0
    r = _agent(machine, "devinfo")
    assert r.returncode == 0, r.stderr
    assert machine.show("tavd.service", "ActiveState")["ActiveState"] == "active"


def test_a_symlinked_data_directory_fails_once_and_a_bind_mount_serves(machine, deb):
    m = machine
    m.run("systemctl stop tavd.service && mv /var/lib/tav /srv/tav-data && "
          "ln -s /srv/tav-data /var/lib/tav")
    try:
        assert m.run("systemctl start tavd.service", check=False).returncode != 0
        state = m.show("tavd.service", "ActiveState", "SubState", "NRestarts", "ExecMainStatus")
        # Failed for good at once: no "auto-restart" state, no restart.
        assert (state["ActiveState"], state["NRestarts"], state["ExecMainStatus"]) == \
            ("failed", "0", "238"), state
        # The package's scripts say so on the terminal, and the package stays installed.
        r = m.run("cd /root && apt-get install -y --reinstall ./%s" % os.path.basename(deb),
                  timeout=600)
        assert "tavd.service did not start" in r.stdout + r.stderr
        assert m.run("dpkg-query -W -f '${Status}' tavd").stdout == "install ok installed"
    finally:
        m.run("rm /var/lib/tav && mkdir -m 0700 /var/lib/tav && systemctl reset-failed tavd.service")
    # Relocated with a bind mount, as the README says.
    m.run("mount --bind /srv/tav-data /var/lib/tav && systemctl start tavd.service")
    r = _agent(m, "devinfo")
    assert r.returncode == 0, r.stderr
    m.run("systemctl stop tavd.service && umount /var/lib/tav && rmdir /var/lib/tav && "
          "mv /srv/tav-data /var/lib/tav && systemctl start tavd.service")


def test_started_by_hand_it_binds_its_own_socket_and_removes_it_when_stopped(machine):
    """Without systemd's socket the daemon makes its own, and leaves no file behind at its
    stop: an agent then finds no socket rather than one that refuses connections."""
    m = machine
    m.run("systemctl stop tavd.socket tavd.service")
    assert m.run("test -e %s" % SOCKET, check=False).returncode != 0
    m.run("%s </dev/null >/dev/null 2>&1 & echo $! >/run/tavd-by-hand.pid" % TAVD)
    pid = m.run("cat /run/tavd-by-hand.pid").stdout.strip()
    m.run("while ! test -S %s; do sleep 0.05; done" % SOCKET, timeout=60)
    r = _agent(m, "devinfo")
    assert r.returncode == 0, r.stderr
    m.run("kill -TERM %s && while kill -0 %s 2>/dev/null; do sleep 0.1; done" % (pid, pid),
          timeout=60)
    assert m.run("test -e %s" % SOCKET, check=False).returncode != 0
    r = _agent(m, "devinfo")
    assert r.returncode == 3 and "No such file or directory" in r.stderr, (r.returncode, r.stderr)
    m.run("systemctl start tavd.socket tavd.service")


def test_a_bad_configuration_line_fails_once_and_the_mended_units_serve(machine):
    """A line the reader cannot parse is a failure a restart cannot mend: the connection
    that waits in the socket starts the service once, not again and again, and the journal
    says why; once mended, `systemctl start tavd.service` brings both units back."""
    m = machine
    m.run("cp %s /root/configure.ini.good" % CONFIG)
    line = int(m.run("wc -l <%s" % CONFIG).stdout) + 1
    m.run("echo 'this line is no pair' >>%s && systemctl stop tavd.service" % CONFIG)
    cursor = _cursor(m)
    try:
        r = _agent(m, "--timeout 10 devinfo", timeout=60)
        assert r.returncode != 0
        m.run("while systemctl is-active -q tavd.service || systemctl is-active -q tavd.socket;"
              " do sleep 0.1; done", timeout=60)
        journal = _journal(m, cursor, "tavd.service", "tavd.socket")
        print(journal)
        assert journal.count("Starting tavd.service") == 1, journal
        assert m.show("tavd.service", "NRestarts")["NRestarts"] == "0"
        assert m.show("tavd.socket", "Result")["Result"] == "trigger-limit-hit"
        assert m.run("test -e %s" % SOCKET, check=False).returncode != 0
        if _has_command_line(m):
            # The daemon names the line on its standard error, which the journal keeps.
            assert re.search(r"\b%d\b" % line, _journal(m, cursor, "tavd.service")), journal
        else:
            print("the daemon takes no options yet: its reason is not in the journal")
    finally:
        m.run("cp /root/configure.ini.good %s" % CONFIG)
    m.run("systemctl start tavd.service")
    assert m.run("systemctl is-active tavd.socket tavd.service").stdout.split() == \
        ["active", "active"]
    r = _agent(m, "devinfo")
    assert r.returncode == 0, r.stderr


def test_tavd_version_leaves_the_units_socket_alone(machine):
    m = machine
    if not _has_command_line(m):
        pytest.skip("the installed tavd takes no options yet: --version would run a daemon")
    r = m.run("%s --version" % TAVD, check=False, timeout=30)
    assert r.returncode == 0 and r.stdout.strip(), (r.returncode, r.stdout, r.stderr)
    assert m.run("test -S %s" % SOCKET, check=False).returncode == 0
    r = _agent(m, "devinfo")
    assert r.returncode == 0, r.stderr


def test_the_readme_s_running_and_troubleshooting_commands(machine, deb):
    _readme(machine, "Running", deb)
    _readme(machine, "Troubleshooting", deb)


# ---- upgrades from the previous release ---------------------------------------------------


@pytest.fixture(scope="module")
def previous(machine, workspace):
    """The previous release's package, built from PREVIOUS's tree for this machine, in the
    booted root below PREVIOUS_DIR."""
    src = os.path.join(workspace, "previous-src")
    build = os.path.join(src, "build")
    os.makedirs(src)
    subprocess.run("git -C '%s' archive %s | tar -x -C '%s'" % (SOURCE, PREVIOUS, src),
                   shell=True, check=True)
    for argv in (["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DTAV_TESTS=OFF"],
                 ["cmake", "--build", build, "-j", "2"], ["cpack", "-G", "DEB"]):
        r = subprocess.run(argv, cwd=build if argv[0] == "cpack" else src,
                           capture_output=True, text=True)
        assert r.returncode == 0, (argv, r.stdout[-2000:], r.stderr[-2000:])
    deb = [n for n in os.listdir(build) if n.endswith(".deb")]
    assert len(deb) == 1, deb
    os.makedirs(machine.root + PREVIOUS_DIR, exist_ok=True)
    shutil.copy(os.path.join(build, deb[0]), machine.root + PREVIOUS_DIR)
    return PREVIOUS_DIR + "/" + deb[0]


def _install_previous(m, previous):
    m.run("apt-get purge -y tavd && apt-get install -y %s" % previous, timeout=600)
    assert m.run("systemctl is-active tavd.socket tavd.service").stdout.split() == \
        ["active", "active"]


def _upgrade(m, deb):
    cursor = _cursor(m)
    r = m.run("cd /root && apt-get install -y ./%s" % os.path.basename(deb), timeout=600)
    print(r.stdout[-2000:])
    _no_complaint(r)
    journal = _journal(m, cursor)
    assert not UNIT_FAILED.search(journal), journal
    # The old tree is gone with its configuration: nothing of the package is below /opt.
    assert m.run("test -e /opt/tav", check=False).returncode != 0


def test_an_upgrade_from_the_previous_release_prints_no_error_and_serves(machine, deb, previous):
    m = machine
    _install_previous(m, previous)
    _upgrade(m, deb)
    assert m.run("systemctl is-active tavd.socket tavd.service").stdout.split() == \
        ["active", "active"]
    # The unchanged old configuration gave way to the package's: root's tavctl is served.
    r = _agent(m, "devinfo")
    assert r.returncode == 0, r.stderr


def test_an_upgrade_keeps_a_disabled_service_disabled_and_a_changed_configuration(
        machine, deb, previous):
    m = machine
    _install_previous(m, previous)
    m.run("sed -i 's|^MANAGED_ID =.*|MANAGED_ID = managedid://string:fleet-7|' "
          "/opt/tav/etc/configure.ini")
    m.run("mkdir -p /system/bin && cp /opt/tav/bin/tavctl %s" % OLD_AGENT)
    # Disabling the service disables its socket with it (Also=); --now stops what it names.
    m.run("systemctl disable --now tavd.service tavd.socket")
    assert m.run("systemctl is-enabled tavd.socket", check=False).stdout.strip() == "disabled"
    _upgrade(m, deb)
    assert m.run("systemctl is-enabled tavd.socket tavd.service", check=False).stdout.split() \
        == ["disabled", "disabled"]
    assert m.run("systemctl is-active tavd.socket tavd.service", check=False).stdout.split() \
        == ["inactive", "inactive"]
    # The administrator's configuration moved to /etc/tavd, the package's beside it.
    assert "managedid://string:fleet-7" in m.run("cat %s" % CONFIG).stdout
    m.run("test -f %s.dpkg-new" % CONFIG)
    m.run("systemctl enable --now tavd.service")
    r = _agent(m, "devinfo", agent=OLD_AGENT)
    assert r.returncode == 0 and r.stdout.startswith("managed_id:fleet-7,"), (r.stdout, r.stderr)
    m.run("mv %s.dpkg-new %s && systemctl restart tavd.service" % (CONFIG, CONFIG))


def test_remove_stops_everything_and_purge_leaves_nothing(machine):
    m = machine
    m.run("apt-get remove -y tavd", timeout=600)
    assert m.run("systemctl is-active tavd.socket tavd.service", check=False).stdout.split() == \
        ["inactive", "inactive"]
    assert m.run("test -e %s" % SOCKET, check=False).returncode != 0
    # The programs go; the configuration (a conffile) and the data stay until the purge.
    assert m.run("test -e %s || test -e %s" % (TAVD, TAVCTL), check=False).returncode != 0
    assert m.run("test -f %s" % CONFIG, check=False).returncode == 0
    assert m.run("test -d /var/lib/tav", check=False).returncode == 0
    m.run("apt-get purge -y tavd", timeout=600)
    assert m.run("test -e /var/lib/tav || test -e /etc/tavd", check=False).returncode != 0
    assert m.run("test -d /opt", check=False).returncode == 0
