#!/usr/bin/env python3
"""The Docker lines of doc/containers.md, as they stand, with Debian's docker.io: the
docker-archive of `make image` loaded and the image run against the simulated internet.

    test_image_docker.py --archive DOCKER_TAR --layout LAYOUT [unittest args]

The tests start a dockerd of their own: its data, state and socket in a fresh directory of /tmp
(short enough for the sockets' path limit), no bridge, no iptables rules, no forwarding, the API
on that socket alone, /etc/docker and /run shadowed for it; it is stopped and its directory
removed at the end. The runs use the
host's network to reach the proxy on 127.0.0.1. Where dockerd cannot run here, the case exits 77
with the reason.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))

import podman_env  # noqa: E402
import test_image_podman  # noqa: E402
from image_runs import ACCOUNT, BUNDLE, OUTPUT, REQUESTS, ZONES  # noqa: E402
from simnet import EnvFile  # noqa: E402

SKIPPED = 77
DOCKER, DOCKERD = "/usr/bin/docker", "/usr/sbin/dockerd"
CONTAINERS = HERE.parent.parent / "doc" / "containers.md"
START_GUARD = 120.0  # seconds for dockerd to answer; it takes about two
ARCHIVE: Path
DAEMON: "Daemon"


def readme_docker_lines() -> dict[str, list[str]]:
    """doc/containers.md's `docker load` and `docker run` command lines, as words."""
    found = {}
    for block in re.findall(r"```sh\n(.*?)```", CONTAINERS.read_text(), re.S):
        for line in block.replace("\\\n", " ").splitlines():
            words = shlex.split(line, comments=True)
            if words[:1] == ["docker"] and len(words) > 1:
                found.setdefault(words[1], words)
    return found


class Daemon:
    def __init__(self):
        self.state = Path(tempfile.mkdtemp(prefix="addrsync-docker-", dir="/tmp"))
        self.socket = self.state / "sock"
        self.process: subprocess.Popen | None = None

    @property
    def environment(self) -> dict[str, str]:
        return {"PATH": podman_env.SEARCH_PATH, "HOME": str(self.state / "home"),
                "DOCKER_CONFIG": str(self.state / "client"),
                "DOCKER_HOST": f"unix://{self.socket}", "LANG": "C.UTF-8"}

    def why_not(self) -> str | None:
        """Starts dockerd; None once it answers, else why it cannot run here."""
        if os.geteuid() != 0:
            return "not root: the tests' dockerd runs as root"
        if not (os.access(DOCKER, os.X_OK) and os.access(DOCKERD, os.X_OK)):
            return "docker.io is not installed (scripts/install-deps.sh image)"
        (self.state / "daemon.json").write_text("{}\n")
        log = (self.state / "dockerd.log").open("wb")
        # dockerd writes its key to /etc/docker and its run-time files to /run whatever the
        # options: both are shadowed for it, as podman's directories are.
        self.process = subprocess.Popen(podman_env.shadowed(
            [DOCKERD, "--config-file", str(self.state / "daemon.json"),
             "--data-root", str(self.state / "data"), "--exec-root", str(self.state / "exec"),
             "--pidfile", str(self.state / "dockerd.pid"), "--host", f"unix://{self.socket}",
             "--bridge=none", "--iptables=false", "--ip6tables=false", "--ip-forward=false",
             "--ip-masq=false", "--userland-proxy=false"], ("/etc/docker", "/run")),
            stdout=log, stderr=log, env=self.environment, start_new_session=True)
        deadline = time.monotonic() + START_GUARD
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return f"dockerd ended with {self.process.returncode}:\n{self.log()}"
            if self.socket.exists() and self.docker("version").returncode == 0:
                return None
            time.sleep(0.2)
        return f"dockerd did not answer within {START_GUARD:.0f} s:\n{self.log()}"

    def log(self) -> str:
        return (self.state / "dockerd.log").read_text(errors="replace")[-4000:]

    def docker(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([DOCKER, *args], env=self.environment, capture_output=True,
                              text=True, timeout=300)

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        for mount_point in reversed(podman_env.mounts_under(self.state)):
            subprocess.run(["umount", "--lazy", mount_point], capture_output=True)
        shutil.rmtree(self.state, ignore_errors=True)


class ReadmeDocker(test_image_podman.Container):
    def setUp(self):
        self.reason = DAEMON.reason
        if self.reason:
            self.skipTest(self.reason)
        self.files = Path(tempfile.mkdtemp(prefix="addrsync-image-"))
        self.files.chmod(0o755)
        self.addCleanup(shutil.rmtree, self.files, ignore_errors=True)

    def test_load_and_run_as_the_readme_has_it(self):
        """`docker load -i` of the docker-archive names the image; the `docker run` of
        doc/containers.md, with the host's network, the proxy, and the test CA added to the
        image's bundle, runs one pass as user 65534 from a .env only that user may read."""
        lines = readme_docker_lines()
        load, run = lines["load"], lines["run"]
        self.assertEqual((load[:3], Path(load[3]).name), (["docker", "load", "-i"],
                                                          ARCHIVE.name))
        loaded = DAEMON.docker("load", "-i", str(ARCHIVE))
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        image = run[-1]
        self.assertEqual(loaded.stdout, f"Loaded image: {image}\n")
        inspected = DAEMON.docker("image", "inspect", "--format", "{{.Config.User}}", image)
        self.assertEqual(inspected.stdout, "65534:65534\n")

        volume = next(word for word in run if word.endswith(":/etc/addrsync/.env:ro"))
        # 0400, user and group 65534, as doc/containers.md installs it.
        env_file = self.env_file(ACCOUNT)
        options = [word.replace(volume.split(":")[0], str(env_file)) if word == volume else word
                   for word in run[2:-1]]
        with self.internet(ZONES) as net:
            variables = {"HTTPS_PROXY": net.proxy_url, "TZ": test_image_podman.test_e2e.TZ}
            command = [DOCKER, "run", *options, "--network=host",
                       f"--volume={self.trust()}:{BUNDLE}:ro",
                       *(f"--env={name}={value}" for name, value in variables.items())]
            outside = {name: None for name in ("HTTPS_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                                               "TZ")}
            result = net.run(image, EnvFile.MISSING, {**outside, **DAEMON.environment},
                             test_image_podman.RUN_TIMEOUT, wrapper=command)
        self.assert_run(net, result, OUTPUT, REQUESTS)


def main() -> int:
    global ARCHIVE, DAEMON
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", type=Path, required=True)
    parser.add_argument("--layout", type=Path, required=True)
    args, rest = parser.parse_known_args()
    ARCHIVE = args.archive.resolve()
    test_image_podman.LAYOUT = args.layout
    DAEMON = Daemon()
    try:
        DAEMON.reason = DAEMON.why_not()
        if DAEMON.reason:
            print(f"SKIPPED: dockerd cannot run here: {DAEMON.reason}", file=sys.stderr)
            return SKIPPED
        outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    finally:
        DAEMON.stop()
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
