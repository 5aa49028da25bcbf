"""The converters' --setup, which installs the Debian packages a converter
needs, and what a converter says when its runtime cannot be imported."""

import os
import subprocess
import sys


# The Python the converters start with, the one Debian's packages install into.
DEBIAN_PYTHON = "/usr/bin/python3"


def missing_packages(packages):
    return [package for package in packages
            if subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
            .stdout.find("ok installed") < 0]


def runtime_missing(program, packages):
    """What `program` says when torch cannot be imported: the set-up to run
    when Debian's packages are missing, else which Python ran it, since
    another one first on PATH ("python3 scripts/...") lacks what Debian's has.
    Commands carry the scripts folder, so they work from any folder."""
    script = os.path.join(os.path.dirname(os.path.realpath(__file__)), program)
    missing = missing_packages(packages)
    if missing:
        return f"{program}: {' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} not installed; run {script} --setup first"
    return (f"{program}: the Python that ran it, {sys.executable or 'unknown'}, cannot import torch, but Debian's "
            f"{DEBIAN_PYTHON} has it ({' and '.join(packages)} are installed): run {script} as it is, which starts "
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
    for command in (sudo + ["apt-get", "update", "-qq"],
                    sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-qq", "--no-install-recommends"] + missing):
        if subprocess.run(command, env=environment, stdout=subprocess.DEVNULL).returncode != 0:
            print(f"{program}: could not install " + " ".join(missing), file=sys.stderr)
            return 1
    print(f"{program}: set-up done")
    return 0
