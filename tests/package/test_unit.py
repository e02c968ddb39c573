"""The service unit as systemd reads it: an exposure score of at most 3.0 and no complaint from
`systemd-analyze verify` about it or its socket unit, checked against the packaged program and
manual pages in their places."""

import re
import subprocess

from tavtest import suite


MAX_EXPOSURE = 3.0


def test_security_exposure_is_at_most_three(unit):
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                       capture_output=True, text=True)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    print("exposure: %s" % m.group(1))
    assert float(m.group(1)) <= MAX_EXPOSURE, r.stdout


def test_verify_accepts_the_packaged_units_and_program(unpacked):
    """verify also checks that ExecStart names an executable and that Documentation= names
    manual pages that exist, so the package's /usr/sbin and manual pages are bound over the
    host's in a private mount namespace first."""
    suite.need_root()
    script = ('mount --bind "$1/usr/sbin" /usr/sbin && '
              'mount --bind "$1/usr/share/man" /usr/share/man && systemd-analyze verify'
              ' "$1/lib/systemd/system/tavd.socket" "$1/lib/systemd/system/tavd.service"')
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                        "verify", unpacked], capture_output=True, text=True)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
