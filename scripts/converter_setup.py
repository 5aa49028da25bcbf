"""The converters' --setup: installs the Debian packages a converter needs."""

import os
import subprocess
import sys


def setup(program, packages):
    """Installs those of `packages` that are missing (with sudo when not root)
    and says so as `program`; 0 when they are all there afterwards, else 1."""
    missing = [package for package in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
               .stdout.find("ok installed") < 0]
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
