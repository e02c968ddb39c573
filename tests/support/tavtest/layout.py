"""Where the tests' programs live in a device image: the interpreter that runs the test
agent and the peers (at the paths the daemon does and does not serve), and the directory
of the test programs, which is their import path there."""

import tavimage

PYTHON_HOME = "/opt/python"
# The agent path of the end-to-end image's configuration, and the same interpreter at a
# path that is no agent's.
AGENT_PYTHON = PYTHON_HOME + "/bin/python3"
INTRUDER = PYTHON_HOME + "/bin/intruder"
# The interpreter at the daemon's built-in agent path (the soak, fault and hostile-peer
# images), so that it is still served when the configuration file is missing or unusable.
BUILTIN_AGENT = tavimage.AGENT_PATH
# The test programs: this package below PROGRAMS_DIR, the suites' peer scripts in it.
PROGRAMS_DIR = "/opt/tavtest"
# A uid that owns nothing in the image, for peers that run unprivileged.
UNPRIVILEGED_UID = 65534


def program_env():
    """The environment of a test program started with the image's interpreter."""
    return {"PYTHONHOME": PYTHON_HOME, "PYTHONPATH": PROGRAMS_DIR, "PATH": "/system/bin"}


def peer_script(name):
    """The image path of a suite's peer script installed by install_programs()."""
    return PROGRAMS_DIR + "/" + name
