#!/usr/bin/python3
"""Runs a command and writes the peak resident memory of it and the
processes it started, in KiB, to a file; then exits as the command did
(ending by the same signal when a signal ended it).

  peak_memory.py OUT COMMAND [ARGUMENT...]

When this wrapper is killed (a test's time limit), the command is killed too."""

import ctypes
import os
import resource
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1


def main():
    out, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    status = subprocess.run(command, preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)).returncode
    with open(out, "w") as file:
        file.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    return status


if __name__ == "__main__":
    sys.exit(main())
