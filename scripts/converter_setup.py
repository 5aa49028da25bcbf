"""The converters' --setup, which installs the Debian packages a converter
needs, and what a converter says when its runtime cannot be imported."""

import os
import subprocess
import sys
import time


# The Python the converters start with, the one Debian's packages install into.
DEBIAN_PYTHON = "/usr/bin/python3"


def missing_packages(packages):
    return [package for package in packages
            if subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
            .stdout.find("ok installed") < 0]


def runtime_missing(program, runtime="python3-torch"):
    """What `program` says when torch cannot be imported: the set-up to run
    when Debian's `runtime` package is missing (only that one: the import
    needs nothing else, so a package the converter's set-up also brings is no
    reason to send the user there), else why the Python that ran it cannot see
    it: started with -S, which leaves out the folder Debian's packages live in,
    or another one first on PATH ("python3 scripts/..."). Commands carry the
    scripts folder, so they work from any folder."""
    script = os.path.join(os.path.dirname(os.path.realpath(__file__)), program)
    if missing_packages([runtime]):
        return f"{program}: {runtime} is not installed; run {script} --setup first"
    python = sys.executable or "unknown"
    if sys.flags.no_site:
        return (f"{program}: the Python that ran it, {python}, was started with -S, which leaves out the folder "
                f"that holds Debian's packages, so it cannot import torch ({runtime} is installed): run {script} "
                f"as it is, or start {DEBIAN_PYTHON} without -S")
    return (f"{program}: the Python that ran it, {python}, cannot import torch, but Debian's "
            f"{DEBIAN_PYTHON} has it ({runtime} is installed): run {script} as it is, which starts "
            f"{DEBIAN_PYTHON}, or put {DEBIAN_PYTHON} before it")


def setup(program, packages):
    """Installs those of `packages` that are missing (with sudo when not root)
    and says so as `program`; 0 when they are all there afterwards, else 1."""
    missing = missing_packages(packages)
    if not missing:
        print(f"{program}: set-up done")
        return 0
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log = setup_log(program)
    print(f"{program}: installing " + " ".join(missing) + " with apt-get (a few minutes: python3-torch is large; "
          f"its output: {log})", flush=True)
    began = time.monotonic()
    with open(log, "w") as output:
        for command in (sudo + ["apt-get", "update"],
                        sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "--no-install-recommends"] + missing):
            if subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT).returncode != 0:
                output.flush()
                print(f"{program}: could not install " + " ".join(missing) + f"; the last 40 lines of {log}:",
                      file=sys.stderr)
                with open(log, errors="replace") as written:
                    sys.stderr.write("".join(written.readlines()[-40:]))
                return 1
    print(f"{program}: set-up done in {time.monotonic() - began:.0f} s")
    return 0


def setup_log(program):
    """Where the set-up keeps apt-get's output: the folder the other set-up
    steps write their logs into (LUMORA_LOG_DIR, else the build folder's logs)."""
    root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    folder = os.environ.get("LUMORA_LOG_DIR") or os.path.join(
        os.environ.get("LUMORA_BUILD_DIR") or os.path.join(root, "build"), "logs")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, f"{program}-setup.log")
