"""The commands of the README's "Deploying" section, run as they are written (for this build
directory and its architecture) from the root of the source tree. The install goes to a
tmpfs mounted over /opt in a private mount namespace, so nothing of it stays."""

import os
import re
import shlex
import subprocess

import tavimage
from tavtest import debpkg, suite

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ARCH = {62: "amd64", 183: "arm64"}


def test_every_deploying_command_runs(deb, unpacked, workspace):
    suite.need_root()
    build = os.path.dirname(deb)
    arch = ARCH[tavimage.elf_machine(unpacked + tavimage.DEB_TAVD_PATH)]
    # The commands run from the source tree, so the build directory goes in relative to it
    # and quoted: a clone's own path may hold spaces.
    here = shlex.quote(os.path.relpath(build, SOURCE))
    commands = [c.replace("build/release", here).replace("_amd64.deb", "_%s.deb" % arch)
                for c in debpkg.readme_commands(os.path.join(SOURCE, "README.md"), "Deploying")]
    assert len(commands) >= 8
    image = os.path.join(build, "deb-image")
    subprocess.run(["rm", "-rf", image, image + ".state"], check=True)
    script = "mount -t tmpfs tmpfs /opt\n" + "".join(
        'echo "+ %s"\n%s\n' % (c.replace('"', '\\"'), c) for c in commands)
    try:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-e", "-c",
                            script], cwd=SOURCE, capture_output=True, text=True, timeout=600)
    finally:
        subprocess.run([os.path.join(SOURCE, "scripts", "tavimage.py"), "stop", image])
        subprocess.run(["rm", "-rf", image, image + ".state"])
    assert r.returncode == 0, r.stdout + r.stderr
    # What the commands showed: the installed tree, the exposure, and the device id.
    assert "Overall exposure level for tavd.service" in r.stdout
    assert re.search(r"^managed_id:0,installation_id:\w+$", r.stdout, re.M), r.stdout
