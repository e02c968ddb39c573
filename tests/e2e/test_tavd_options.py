"""tavd's command line as the README shows it, run as an administrator types it: each
option's exit status and output, and that nothing is read, made or bound for them but what
they name. tavd runs from a home of its own (a copy at <home>/bin/tavd reads
<home>/etc/configure.ini), whose data directory a daemon that ran would create."""

import os
import re
import shutil
import subprocess

import pytest

from tavtest import suite

USAGE = "Usage: tavd "
GOOD = "[system]\nTAV_DATA={data}\nTAV_DEBUG=1\n[attestation]\nDIGESTS=sha1,sha256\n"
BAD = ("[system]\nTAV_DATA={data}\nSTEP_BUDGET=10\n[attestation]\nDIGESTS=sha1,md5\n"
       "[device]\nMANAGED_VERSION=version://textfile:/nonexistent/build.txt:[0-9.]+\n")
BAD_PROBLEMS = [
    "{bad}:3: unknown key STEP_BUDGET in [system]; it is ignored",
    "{bad}:7: MANAGED_VERSION version://textfile:/nonexistent/build.txt:[0-9.]+ names a file "
    "that cannot be read; 0.0.0 is used",
    "{bad}:5: DIGESTS sha1,md5 is not sha1 or sha1,sha256; sha1 is used",
]


@pytest.fixture(scope="module")
def home(request, tmp_path_factory):
    """<home>/bin/tavd, its configuration (GOOD) and a second, bad one beside it."""
    tavd = suite.option(request.config, "tavd")
    root = str(tmp_path_factory.mktemp("tavd-home"))
    os.makedirs(root + "/bin")
    os.makedirs(root + "/etc")
    shutil.copy2(tavd, root + "/bin/tavd")
    data = root + "/data/"
    with open(root + "/etc/configure.ini", "w") as f:
        f.write(GOOD.format(data=data))
    with open(root + "/etc/bad.ini", "w") as f:
        f.write(BAD.format(data=data))
    return root


def run(home, *args):
    # Bounded: a tavd that took its options for a start would serve for good.
    return subprocess.run([home + "/bin/tavd"] + list(args), capture_output=True, text=True,
                          timeout=30, cwd=home, env={"PATH": "/usr/bin:/bin"})


VERSION = re.compile(r"tavd \d+\.\d+\.\d+(-[0-9A-Za-z.+~]+)?\n")

CASES = [
    # (id, arguments, exit status, what standard output holds, what standard error holds)
    ("help", ["--help"], 0, USAGE, None),
    ("help-short", ["-h"], 0, USAGE, None),
    ("help-before-a-bad-option", ["--help", "--bogus"], 0, USAGE, None),
    ("version", ["--version"], 0, VERSION, None),
    ("version-short", ["-V"], 0, VERSION, None),
    ("unknown-long-option", ["--bogus"], 2, None, "tavd: unknown option --bogus\n" + USAGE),
    ("unknown-short-option", ["-x"], 2, None, "tavd: unknown option -x\n" + USAGE),
    ("argument", ["start"], 2, None, "tavd: takes no argument: start\n" + USAGE),
    ("config-without-file", ["--config"], 2, None, "tavd: --config needs a file\n" + USAGE),
    ("check-good-file", ["--check-config"], 0, "[attestation]\nPROTECTED_PATH = \n"
     "STEP_BUDGET_MS = 0\nDIGESTS = sha1,sha256\nSIGN = none\n", None),
    ("check-bad-file", ["-t", "-c", "etc/bad.ini"], 1, "\n".join(BAD_PROBLEMS) + "\n", None),
    ("check-missing-file", ["-t", "--config", "etc/none.ini"], 1,
     "etc/none.ini: cannot be read (No such file or directory); every setting is its built-in "
     "value\n", None),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_options(home, case):
    name, args, status, out, err = case
    r = run(home, *args)
    assert r.returncode == status, (r.stdout, r.stderr)
    for want, got in ((out, r.stdout), (err, r.stderr)):
        if want is None:
            assert got == "", got
        elif isinstance(want, re.Pattern):
            assert want.fullmatch(got), got
        elif want.startswith(USAGE) or want.endswith(USAGE):
            assert got.startswith(want), got
        else:
            want = want.replace("{bad}", "etc/bad.ini")
            assert want in got, got
    # Neither the data directory nor anything else was made in the home.
    assert sorted(os.listdir(home)) == ["bin", "etc"]
    assert sorted(os.listdir(home + "/etc")) == ["bad.ini", "configure.ini"]


def test_check_config_prints_every_setting_in_the_files_form(home):
    r = run(home, "-t")
    assert r.returncode == 0, r.stderr
    keys = [line.split(" = ")[0] for line in r.stdout.splitlines()
            if line and not line.startswith((";", "["))]
    assert keys == ["TAV_DATA", "TAV_DEBUG", "NUM_LOGS", "LOG_FILE_SIZE", "SAGENT_PATH",
                    "SAGENT_UID", "MAX_CONNECTIONS", "PROTECTED_PATH", "STEP_BUDGET_MS",
                    "DIGESTS", "SIGN", "MANAGED_VERSION", "MANAGED_ID"]
    assert "TAV_DATA = %s/data/\n" % home in r.stdout
