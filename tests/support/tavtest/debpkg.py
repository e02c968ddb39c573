"""The Debian package and the service unit as the package tests read them: a control field
of the package file and the capability names of the unit's bounding set."""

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
