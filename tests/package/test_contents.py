"""What the package holds and says about itself: its name, the files and their places, the
configuration file as a conffile with the package's settings, dependencies that match the
libraries the programs need, maintainer scripts that can run again and again, and lintian's
verdict."""

import gzip
import os
import re
import stat
import subprocess

import pytest

import tavimage
from tavtest import debpkg

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# ELF machine of the packaged tavd -> Debian architecture and multiarch triplet.
ARCHES = {62: ("amd64", "x86_64-linux-gnu"), 183: ("arm64", "aarch64-linux-gnu")}

TAVD, TAVCTL, CONFIG = tavimage.DEB_TAVD_PATH, tavimage.DEB_TAVCTL_PATH, tavimage.DEB_CONFIG_PATH
MAN_PAGES = ["/usr/share/man/man8/tavd.8.gz", "/usr/share/man/man1/tavctl.1.gz",
             "/usr/share/man/man5/tavd-configure.ini.5.gz"]
FILES = {
    TAVD: 0o755,
    TAVCTL: 0o755,
    CONFIG: 0o644,
    "/lib/systemd/system/tavd.service": 0o644,
    "/lib/systemd/system/tavd.socket": 0o644,
    "/usr/share/doc/tavd/copyright": 0o644,
    "/usr/share/doc/tavd/changelog.Debian.gz": 0o644,
    "/usr/share/lintian/overrides/tavd": 0o644,
    **{page: 0o644 for page in MAN_PAGES},
}


@pytest.fixture(scope="module")
def arch(unpacked):
    return ARCHES[tavimage.elf_machine(unpacked + TAVD)]


def test_file_name_is_package_version_and_architecture(deb, arch):
    name, version = debpkg.control(deb, "Package"), debpkg.control(deb, "Version")
    assert debpkg.control(deb, "Architecture") == arch[0]
    assert os.path.basename(deb) == "%s_%s_%s.deb" % (name, version, arch[0])
    assert name == "tavd"


def test_files_are_where_the_layout_puts_them(unpacked):
    found = {}
    for top, _, names in os.walk(unpacked):
        for n in names:
            path = os.path.join(top, n)
            found[path[len(unpacked):]] = stat.S_IMODE(os.lstat(path).st_mode)
    assert found == FILES


def test_version_is_the_release_and_the_source_tree_s_commit_count(deb, unpacked):
    version = debpkg.control(deb, "Version")
    count = subprocess.run(["git", "-C", SOURCE, "rev-list", "--count", "HEAD"],
                           capture_output=True, text=True)
    revision = count.stdout.strip() if count.returncode == 0 else "0"
    assert re.fullmatch(r"\d+\.\d+\.\d+-" + revision, version), version
    with gzip.open(unpacked + "/usr/share/doc/tavd/changelog.Debian.gz", "rt") as f:
        assert f.readline().startswith("tavd (%s) " % version)


def test_listing_shows_root_ownership(deb):
    out = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                         text=True).stdout
    owners = {line.split()[1] for line in out.splitlines()}
    assert owners == {"root/root"}


def ini(path):
    """{(section, key): value} of an INI file as the daemon's reader takes it."""
    out, section = {}, ""
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in ";#":
                continue
            if line.startswith("["):
                section = line[1:line.index("]")]
                continue
            key, value = re.split(r"\s*[=:]\s*", line, maxsplit=1)
            out[(section, key)] = value
    return out


def test_configuration_is_a_conffile_with_the_package_settings(deb, unpacked, workspace):
    ctrl = os.path.join(workspace, "control")
    subprocess.run(["dpkg-deb", "-e", deb, ctrl], check=True)
    with open(os.path.join(ctrl, "conffiles")) as f:
        assert f.read().split() == [CONFIG]
    settings = ini(unpacked + CONFIG)
    # Every key of the device sample, with its default and comment, but the three the
    # package sets: its data directory, its own tavctl, run by root, as the agent, and
    # signed evidence.
    sample = ini(os.path.join(SOURCE, "etc", "configure.ini"))
    package = {("system", "TAV_DATA"): "/var/lib/tav/", ("system", "SAGENT_PATH"): TAVCTL,
               ("attestation", "SIGN"): "ed25519"}
    assert settings == {**sample, **package}
    assert settings[("system", "SAGENT_UID")] == "0"
    for key in ("STEP_BUDGET_MS", "DIGESTS", "MAX_CONNECTIONS"):
        assert re.search(r"\n; [^\n]*\n%s = " % key, open(unpacked + CONFIG).read()), key


def test_manual_pages_render_without_a_warning(unpacked):
    for page in MAN_PAGES:
        r = subprocess.run(["man", "--warnings", "-l", unpacked + page], capture_output=True,
                           text=True, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
        assert (r.returncode, r.stderr) == (0, ""), (page, r.stderr)
        name = os.path.basename(page)[:-len(".N.gz")]
        assert re.search(r"^NAME\n\s+%s " % re.escape(name), r.stdout, re.M), r.stdout[:400]


def _needed(binary):
    out = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def _owner(soname, triplet):
    """The package that installs soname for the target's multiarch triplet."""
    for d in ("/lib/" + triplet, "/usr/lib/" + triplet, "/usr/lib/%s/android" % triplet):
        path = os.path.join(d, soname)
        if os.path.exists(path):
            r = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if r.returncode == 0:
                return r.stdout.split(":")[0]
    raise AssertionError("no package installs %s for %s" % (soname, triplet))


def test_dependencies_are_the_packages_of_the_needed_libraries(deb, unpacked, arch):
    depends = debpkg.control(deb, "Depends")
    names = {re.match(r"\s*([^\s(]+)", d).group(1) for d in depends.split(",")}
    owners = {_owner(lib, arch[1]) for b in (TAVD, TAVCTL)
              for lib in _needed(unpacked + b)}
    assert owners <= names, depends
    # Each comes with the least version its symbols need, as dpkg-shlibdeps writes it: none
    # when the library's symbols file says that any version has every symbol used.
    used = _undefined_symbols(unpacked + TAVD) | _undefined_symbols(unpacked + TAVCTL)
    for d in depends.split(","):
        if re.fullmatch(r"\s*[a-z0-9.+-]+", d):
            versions = _symbol_versions(d.strip(), arch[0])
            needed = {s: versions[s] for s in used if s in versions}
            assert needed and set(needed.values()) == {"0"}, (d, needed)
            continue
        assert re.fullmatch(r"\s*[a-z0-9.+-]+ \(>= [^)]+\)", d), depends


def _undefined_symbols(binary):
    out = subprocess.run(["nm", "-D", "--undefined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def _symbol_versions(package, arch):
    """{symbol@version: least package version} from the package's installed symbols file."""
    path = "/var/lib/dpkg/info/%s:%s.symbols" % (package, arch)
    out = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^ (\S+) (\S+)", line)
            if m:
                out[m.group(1)] = m.group(2)
    return out


def test_installed_runpath_names_the_android_library_directory_of_the_target(unpacked, arch):
    out = subprocess.run(["readelf", "-d", unpacked + TAVD], check=True,
                         capture_output=True, text=True).stdout
    assert re.search(r"\(RUNPATH\)\s+Library runpath: \[/usr/lib/%s/android\]" % arch[1], out)


def test_units_are_the_source_tree_units(unpacked, unit):
    for name in ("tavd.service", "tavd.socket"):
        with open(unpacked + "/lib/systemd/system/" + name, "rb") as a, \
                open(os.path.join(os.path.dirname(unit), name), "rb") as b:
            assert a.read() == b.read(), name


def test_lintian_finds_no_error_and_no_warning(deb):
    r = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True,
                       text=True)
    tags = [l for l in r.stdout.splitlines() if re.match(r"[EW]: ", l)]
    assert (r.returncode, tags) == (0, []), r.stdout + r.stderr


# ---- maintainer scripts ----------------------------------------------------------------------

STUBS = ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "rm", "mkdir")

# The calls dpkg makes: install, upgrade (configure with the old version), remove, purge.
SEQUENCE = [("preinst", "install", ""), ("postinst", "configure", ""),
            ("preinst", "upgrade", "1.2.2"), ("postinst", "configure", "1.2.2"),
            ("prerm", "remove", ""), ("postrm", "remove", ""), ("postrm", "purge", "")]


def _run_script(ctrl, stubs, name, *args):
    env = {"PATH": stubs + ":/usr/bin:/bin", "STUB_LOG": os.path.join(stubs, "calls")}
    argv = ["sh", "-e", os.path.join(ctrl, name)] + [a for a in args if a]
    return subprocess.run(argv, env=env, capture_output=True, text=True)


def test_maintainer_scripts_run_again_and_again_with_the_same_effect(deb, workspace):
    """Each script with the tools it calls replaced by stubs that only record the call: every
    run succeeds, and running a step twice makes the same calls twice."""
    ctrl = os.path.join(workspace, "scripts")
    subprocess.run(["dpkg-deb", "-e", deb, ctrl], check=True)
    stubs = os.path.join(workspace, "stubs")
    os.makedirs(stubs)
    for tool in STUBS:
        with open(os.path.join(stubs, tool), "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' % tool)
        os.chmod(os.path.join(stubs, tool), 0o755)
    log = os.path.join(stubs, "calls")
    for name, *args in SEQUENCE:
        assert subprocess.run(["sh", "-n", os.path.join(ctrl, name)]).returncode == 0
        calls = []
        for _ in range(2):
            if os.path.exists(log):
                os.unlink(log)
            r = _run_script(ctrl, stubs, name, *args)
            assert r.returncode == 0, (name, args, r.stderr)
            calls.append(open(log).read() if os.path.exists(log) else "")
        assert calls[0] == calls[1], (name, args)
        if (name, args[0]) == ("postinst", "configure"):
            assert "deb-systemd-helper enable tavd.service" in calls[0]
            assert "deb-systemd-helper enable tavd.socket" in calls[0]
        if (name, args[0]) == ("postrm", "purge"):
            assert "rm -rf /var/lib/tav" in calls[0]
