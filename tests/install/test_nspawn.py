#!/usr/bin/env python3
"""The package under a real, booted systemd: a Debian 12 tree booted with systemd-nspawn.

    test_nspawn.py PACKAGE.deb TREE_DIR

Builds TREE_DIR with mmdebstrap from this machine's apt sources when it is missing or was made
for other packages (about 25 s), and reuses it otherwise: the container runs on a throw-away
overlay (--volatile=overlay), so the tree stays as it was made. The tree's own systemd-nspawn
runs with the tree's own loader and libraries, so nothing of systemd is installed on this
machine. The container has a network namespace of its own with only loopback; inside it
nspawn_inside.py installs, runs, upgrades, removes and purges the package.

Exits 77 (skipped), saying why, without root, without mmdebstrap, or where nspawn cannot boot.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import deb_package  # noqa: E402

SKIPPED = 77
SUITE = "bookworm"
SOURCES = Path("/etc/apt/sources.list.d/debian.sources")
# What the container needs besides the package's dependencies: a booting systemd (with the NSS
# module that resolves transient users, so that a user left behind would show), the nspawn that
# boots it, and what the simulated internet runs on.
TREE_PACKAGES = ["systemd", "systemd-sysv", "libnss-systemd", "dbus", "systemd-container",
                 "python3", "openssl"]
MACHINE = f"addrsync-test-{os.getpid()}"  # runs from other build trees may overlap
BOOT_SECONDS = 90


def skip(reason: str) -> None:
    print(f"SKIPPED: systemd-nspawn test: {reason}", file=sys.stderr)
    sys.exit(SKIPPED)


def ensure_tree(tree: Path, packages: list[str]) -> None:
    """A Debian tree with `packages`; the one already there when it was made for them."""
    stamp = tree.parent / (tree.name + ".packages")
    wanted = f"{SUITE} {' '.join(sorted(set(packages)))}\n"
    if tree.is_dir() and stamp.exists() and stamp.read_text() == wanted:
        print(f"tree: reusing {tree}", flush=True)
        return
    shutil.rmtree(tree, ignore_errors=True)
    stamp.unlink(missing_ok=True)
    started = time.monotonic()
    made = subprocess.run(["mmdebstrap", "--quiet", "--mode=root", "--variant=minbase",
                           f"--include={','.join(sorted(set(packages)))}", SUITE, str(tree),
                           str(SOURCES)], capture_output=True, text=True, timeout=600)
    if made.returncode != 0:
        shutil.rmtree(tree, ignore_errors=True)
        raise SystemExit(f"mmdebstrap failed ({made.returncode}):\n{made.stdout}{made.stderr}")
    stamp.write_text(wanted)
    print(f"tree: made {tree} in {time.monotonic() - started:.1f} s", flush=True)


def nspawn_command(tree: Path) -> list[str]:
    """The tree's systemd-nspawn, run by the tree's loader with the tree's libraries."""
    nspawn = tree / "usr/bin/systemd-nspawn"
    headers = subprocess.run(["readelf", "--program-headers", str(nspawn)], check=True,
                             capture_output=True, text=True).stdout
    interpreter = re.search(r"Requesting program interpreter: (\S+)\]", headers).group(1)
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], check=True,
                               capture_output=True, text=True).stdout.strip()
    libraries = [tree / "usr/lib" / multiarch / "systemd", tree / "usr/lib" / multiarch,
                 tree / "lib" / multiarch]
    return [str(tree / interpreter.lstrip("/")), "--library-path",
            ":".join(map(str, libraries)), str(nspawn)]


def container_init(nspawn_pid: int) -> int | None:
    """The host's PID of the container's PID 1, a child of nspawn."""
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            text = status.read_text()
        except OSError:
            continue
        if (re.search(rf"^PPid:\s+{nspawn_pid}$", text, re.M)
                and re.search(r"^NSpid:\s+\d+\s+1$", text, re.M)):
            return int(status.parent.name)
    return None


def inside(init: int, *command: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(["nsenter", f"--target={init}", "--all", "env", "-i",
                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "SYSTEMD_PAGER=",
                           *command], capture_output=True, text=True, timeout=timeout)


def main() -> int:
    package, tree = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    if os.geteuid() != 0:
        skip("needs root to build and boot a Debian tree")
    if shutil.which("mmdebstrap") is None:
        skip("mmdebstrap is not installed")
    if not SOURCES.exists():
        skip(f"no {SOURCES} to take the package registry from")
    started = time.monotonic()
    ensure_tree(tree, TREE_PACKAGES + deb_package.depends_names(package))

    scratch = Path(tempfile.mkdtemp(prefix="addrsync-nspawn-"))
    log = scratch / "console.log"
    try:
        shared = scratch / "shared"
        shared.mkdir()
        shutil.copy(package, shared)
        upgrade = deb_package.with_higher_version(package, shared)
        for script in ("nspawn_inside.py",):
            shutil.copy(HERE / script, shared)
        with open(log, "w") as console:
            nspawn = subprocess.Popen(
                [*nspawn_command(tree), "--quiet", f"--directory={tree}", "--boot",
                 "--private-network", "--register=no", "--keep-unit", "--volatile=overlay",
                 "--console=read-only", f"--machine={MACHINE}",
                 f"--bind-ro={shared}:/srv/addrsync", f"--bind-ro={HERE.parent / 'e2e'}:/srv/e2e"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + BOOT_SECONDS
            init = None
            while init is None and nspawn.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
                init = container_init(nspawn.pid)
            if init is None:
                skip(f"systemd-nspawn did not start a container:\n{log.read_text()}")
            # Until PID 1 has made /run/systemd/system and listens on its socket, systemctl says
            # "offline" or nothing at once.
            state = inside(init, "systemctl", "is-system-running", "--wait", timeout=BOOT_SECONDS)
            while state.stdout.strip() in ("", "offline") and time.monotonic() < deadline:
                time.sleep(0.2)
                state = inside(init, "systemctl", "is-system-running", "--wait",
                               timeout=BOOT_SECONDS)
            if state.stdout.strip() not in ("running", "degraded"):
                skip(f"the container did not boot ({state.stdout.strip()}):\n{log.read_text()}")
            booted = time.monotonic()
            print(f"boot: {state.stdout.strip()} after {booted - started:.1f} s", flush=True)
            if state.stdout.strip() == "degraded":
                print(inside(init, "systemctl", "--failed", "--no-pager").stdout, flush=True)

            result = inside(init, "python3", "/srv/addrsync/nspawn_inside.py", "/srv/e2e",
                            f"/srv/addrsync/{package.name}", f"/srv/addrsync/{upgrade.name}",
                            timeout=300)
            print(result.stdout, end="", flush=True)
            print(result.stderr, end="", file=sys.stderr, flush=True)
            if result.returncode != 0:
                journal = inside(init, "journalctl", "--no-pager", "-n", "80")
                print(f"container journal, last lines:\n{journal.stdout}", file=sys.stderr)
            inside(init, "systemctl", "poweroff")
            nspawn.wait(timeout=60)
        finally:
            if nspawn.poll() is None:
                nspawn.send_signal(signal.SIGTERM)
                try:
                    nspawn.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    nspawn.kill()
                    nspawn.wait()
            # nspawn leaves this behind where /run is not a tmpfs.
            shutil.rmtree(f"/run/systemd/nspawn/propagate/{MACHINE}", ignore_errors=True)
        print(f"nspawn test took {time.monotonic() - started:.1f} s "
              f"({time.monotonic() - booted:.1f} s after boot)", flush=True)
        return result.returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
