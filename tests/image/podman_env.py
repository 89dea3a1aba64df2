#!/usr/bin/env python3
"""podman as the image tests run it, with a configuration and a storage of their own.

    podman_env.py setup STATE ARCHIVE IMAGE   (the fixture: a fresh STATE, the image loaded)
    podman_env.py cleanup STATE               (everything in STATE removed)
    podman_env.py isolated DIR:... COMMAND... (COMMAND with the directories shadowed)

Nothing of the machine's own podman set-up is read or changed: CONTAINERS_CONF names the
containers.conf in STATE (in place of every other), CONTAINERS_STORAGE_CONF a storage.conf whose
image store is in STATE too and its run-time state in a short directory of /tmp named after
STATE. podman 4.3 keeps a cache of the images it copies in /var/lib/containers/cache whatever
its storage, and unpacks them in /var/tmp, so what copies images (loading the image, making the
pause image of pods) and resetting the storage run in a mount namespace in which /var/lib and
/var/tmp are each a fresh tmpfs with every entry of the real directory bound back on it: what
podman adds there is gone when it ends, and a tree below either (a CI runner's /var/lib/<runner>,
a clone in /var/tmp) stays where it was. Where podman cannot run containers here at all, setup
says why in STATE/unusable and exits 77; the cases then skip with that reason.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

SKIPPED = 77
TIMEOUT = 300  # seconds for one podman command; a run takes about one

# What this machine needs, and nothing a test would notice otherwise. podman's default limits
# exceed the machine's hard limits and the runtime then fails to set them; crun stops at the
# mixed cgroup hierarchy, runc does not; there is no systemd to manage cgroups or take events.
# runc is started through STATE/runc, which gives it a state directory in STATE in place of
# /run/runc.
CONTAINERS_CONF = """\
[containers]
default_ulimits = ["nofile=4096:4096", "nproc=32768:32768"]
# The tests give each container exactly the variables it is to have; none of podman's own.
http_proxy = false

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{state}/events.log"
tmp_dir = "{state}/run/libpod"
image_copy_tmp_dir = "{state}/tmp"

[engine.runtimes]
runc = ["{state}/runc"]

[network]
network_config_dir = "{state}/networks"
"""

RUNC = """\
#!/bin/sh
exec {runc} --root {state}/runc-state "$@"
"""
SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# The run-time state of the storage (each container's conmon files and sockets) lies in a short
# directory of /tmp named after STATE: below a STATE of 39 or more characters, podman 4.3 waits
# 20 s for conmon after every container.
STORAGE_CONF = """\
[storage]
driver = "overlay"
graphroot = "{state}/storage"
runroot = "{run_root}"
"""


class Podman:
    def __init__(self, state: Path):
        self.state = Path(state).resolve()
        digest = hashlib.sha256(str(self.state).encode()).hexdigest()[:12]
        self.run_root = Path("/tmp") / f"addrsync-podman-{digest}"

    @property
    def environment(self) -> dict[str, str]:
        """The variables podman itself is started with."""
        return {"CONTAINERS_CONF": str(self.state / "containers.conf"),
                "CONTAINERS_STORAGE_CONF": str(self.state / "storage.conf"),
                "PATH": SEARCH_PATH, "HOME": str(self.state / "home"),
                "TMPDIR": str(self.state / "tmp"),
                "LANG": "C.UTF-8"}

    def __call__(self, *args: str, input: bytes | None = None,
                 timeout: float = TIMEOUT) -> subprocess.CompletedProcess:
        return subprocess.run(["podman", *args], input=input, capture_output=True,
                              env=self.environment, timeout=timeout)

    def isolated(self, *args: str) -> subprocess.CompletedProcess:
        """podman with /var/lib, and so its cache of copied images, and /var/tmp, where it
        unpacks what it copies, shadowed for it alone (see `shadow`)."""
        return subprocess.run(shadowed(["podman", *args]), capture_output=True,
                              env=self.environment, timeout=TIMEOUT)

    def unusable(self) -> str | None:
        """Why the fixture found that podman cannot run here, or None."""
        marker = self.state / "unusable"
        if not (self.state / "containers.conf").exists():
            raise SystemExit(f"{self.state}: no podman set-up; the fixture image.podman "
                             "makes it")
        return marker.read_text() if marker.exists() else None

    def create(self) -> None:
        self.remove()
        for directory in ("storage", "run", "tmp", "networks", "home"):
            (self.state / directory).mkdir(parents=True)
        (self.state / "containers.conf").write_text(CONTAINERS_CONF.format(state=self.state))
        (self.state / "runc").write_text(RUNC.format(
            state=self.state, runc=shutil.which("runc", path=SEARCH_PATH) or "runc"))
        (self.state / "runc").chmod(0o755)
        self.run_root.mkdir(mode=0o700)
        (self.state / "storage.conf").write_text(STORAGE_CONF.format(state=self.state,
                                                                     run_root=self.run_root))

    def remove(self) -> None:
        """Containers, pods, volumes, secrets and images of STATE removed, its mounts undone,
        and STATE itself gone."""
        if (self.state / "containers.conf").exists() and shutil.which("podman"):
            self.isolated("system", "reset", "--force")
        # What a podman cut short may have left mounted there (its storage mounts itself).
        for directory in (self.state, self.run_root):
            for mount_point in reversed(mounts_under(directory)):
                subprocess.run(["umount", "--lazy", mount_point], capture_output=True)
            shutil.rmtree(directory, ignore_errors=True)


SHADOWED = ("/var/lib", "/var/tmp")


def shadow(directory: Path) -> None:
    """`directory` replaced, in this mount namespace, by a tmpfs on which each of its entries
    is bound back (a symbolic link made again): the same files, but what is added at its top
    is written to memory. The entries are bound from a descriptor of the directory opened
    before, as the tmpfs hides the path itself."""
    original = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    mode = os.stat(original).st_mode & 0o7777
    names = sorted(os.listdir(original))
    # --no-mtab: mount(8) writes nothing of its own into /run/mount, itself shadowed here.
    subprocess.run(["mount", "--no-mtab", "-t", "tmpfs", "-o", f"mode={mode:o}",
                    "podman-shadow", str(directory)], check=True)
    for name in names:
        target = directory / name
        kind = os.stat(name, dir_fd=original, follow_symlinks=False).st_mode
        if stat.S_ISLNK(kind):
            target.symlink_to(os.readlink(name, dir_fd=original))
            continue
        if stat.S_ISDIR(kind):
            target.mkdir()
        else:
            target.touch()
        # Not canonicalized: the path through the descriptor is the hidden entry itself.
        subprocess.run(["mount", "--no-mtab", "--no-canonicalize", "--rbind",
                        f"/proc/{os.getpid()}/fd/{original}/{name}", str(target)], check=True)
    os.close(original)


def shadowed(command: list[str], directories: tuple[str, ...] = SHADOWED) -> list[str]:
    """`command` run with `directories` shadowed (see `shadow`): /var/lib and /var/tmp for
    podman, and for skopeo, which keeps the same cache of copied images."""
    return ["unshare", "--mount", "--propagation", "private", sys.executable,
            str(Path(__file__).resolve()), "isolated", ":".join(directories), *command]


def run_isolated(directories: str, command: list[str]) -> int:
    """Run inside `unshare --mount`: shadow `directories` (separated by colons), then become
    `command`."""
    for directory in directories.split(":"):
        shadow(Path(directory))
    os.execvp(command[0], command)


def mounts_under(directory: Path) -> list[str]:
    """Mount points at or below `directory`, parents first (octal escapes as the kernel
    writes them in mountinfo)."""
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
        if point == str(directory) or point.startswith(f"{directory}/"):
            found.append(point)
    return sorted(found, key=len)


def why_not_here() -> str | None:
    if os.geteuid() != 0:
        return ("not root: rootless podman needs subordinate user ids and its own storage "
                "driver, which these tests do not set up")
    missing = [name for name in ("podman", "runc", "conmon", "catatonit", "unshare")
               if shutil.which(name, path=SEARCH_PATH) is None]
    if missing:
        return f"{' '.join(missing)} not installed (scripts/install-deps.sh image)"
    return None


def setup(podman: Podman, archive: Path, image: str) -> int:
    podman.create()

    def unusable(reason: str) -> int:
        (podman.state / "unusable").write_text(reason)
        print(f"SKIPPED: podman cannot run here: {reason}", file=sys.stderr)
        return SKIPPED

    reason = why_not_here()
    if reason:
        return unusable(reason)
    info = podman("info")
    if info.returncode != 0:
        return unusable(f"podman info failed: {info.stderr.decode(errors='replace')}")
    loaded = podman.isolated("load", "--input", str(archive))
    output = loaded.stdout.decode(errors="replace")
    if loaded.returncode != 0 or f"Loaded image: {image}\n" not in output:
        print(f"podman load {archive} did not load {image} ({loaded.returncode}):\n{output}"
              f"{loaded.stderr.decode(errors='replace')}", file=sys.stderr)
        return 1
    # The image itself, given an argument, answers at once with its usage line: where even
    # that fails with the runtime's own status (125-127), no container can run here.
    probe = podman("run", "--rm", "--network=host", image, "probe")
    if probe.returncode in (125, 126, 127):
        return unusable(f"podman run failed ({probe.returncode}): "
                        f"{probe.stderr.decode(errors='replace')}")
    if probe.returncode != 2:
        print(f"the image given an argument ended with {probe.returncode}, not 2:\n"
              f"{probe.stdout.decode(errors='replace')}{probe.stderr.decode(errors='replace')}",
              file=sys.stderr)
        return 1
    # The pause image of pods is made (and so copied) the first time a pod is: here.
    pod = podman.isolated("pod", "create", "--name", "addrsync-pause-image")
    removed = podman("pod", "rm", "addrsync-pause-image")
    if pod.returncode != 0 or removed.returncode != 0:
        print(f"podman could not make a pod:\n{pod.stderr.decode(errors='replace')}"
              f"{removed.stderr.decode(errors='replace')}", file=sys.stderr)
        return 1
    print(f"{output.strip()}; a first run answered with status {probe.returncode}")
    return 0


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "setup":
        return setup(Podman(Path(sys.argv[2])), Path(sys.argv[3]), sys.argv[4])
    if len(sys.argv) >= 4 and sys.argv[1] == "isolated":
        return run_isolated(sys.argv[2], sys.argv[3:])
    if len(sys.argv) == 3 and sys.argv[1] == "cleanup":
        Podman(Path(sys.argv[2])).remove()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
