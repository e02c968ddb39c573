"""The daemon suites' test package: the device image and the daemons run in it, the test
agent and the batch peers with their one frame codec, the protobuf schema of the reports,
the daemon's log and its bounded waits, readings from /proc, and the expected digests and
report texts.

The modules that the programs inside a device image import (frames, socket_peer, agent)
use the standard library only; install_programs() in image puts them into an image.
"""
