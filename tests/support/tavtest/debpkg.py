"""The Debian package and the service unit as the package tests read them: a control field
of the package file and the capability names of the unit's bounding set."""

import re
import subprocess


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True, capture_output=True,
                          text=True).stdout.strip()


def unit_capabilities(unit):
    """The capability names of the unit's bounding set, in the unit's order."""
    with open(unit) as f:
        lines = [l for l in f.read().splitlines() if l.startswith("CapabilityBoundingSet=")]
    assert len(lines) == 1, lines
    return lines[0].split("=", 1)[1].split()


def readme_commands(readme, heading):
    """The command lines of the ```sh blocks of the README's section under "## heading", in
    order (blank lines and comment lines left out)."""
    with open(readme) as f:
        text = f.read()
    section = text.split("\n## %s\n" % heading, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    lines = [l.strip() for b in blocks for l in b.splitlines()]
    return [l for l in lines if l and not l.startswith("#")]
