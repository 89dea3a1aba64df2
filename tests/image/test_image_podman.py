#!/usr/bin/env python3
"""The container image run for real under podman against the simulated internet.

    test_image_podman.py --state STATE --image NAME --layout LAYOUT [Class.test ...]
    test_image_podman.py --list        (one test id per line)

STATE is the podman set-up that podman_env.py made and loaded the image into; LAYOUT the image's
OCI layout, from which the runs that are to trust the test CA take the image's own bundle. Each
run is `podman run --rm --read-only` as doc/containers.md has it, with the host's network, so
that the container reaches the proxy on 127.0.0.1; the fakes see every request there. A container
has only the variables given here: HTTPS_PROXY, TZ, and SSL_CERT_FILE where a case sets it.
Where podman cannot run here the cases exit 77 with the fixture's reason.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import json
import os
import re
import shlex
import shutil
import sys
import tempfile
import unittest
import zoneinfo
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))

import podman_env  # noqa: E402
import simnet  # noqa: E402
import test_e2e  # noqa: E402
from oci_layout import Layout  # noqa: E402
from image_runs import (ACCOUNT, BUNDLE, FAILING, FAILURE, OUTPUT, REQUESTS,  # noqa: E402
                        UNKNOWN_ISSUER, ZONES)
from simnet import ADDRESS_HOST, PORKBUN_HOST, EnvFile  # noqa: E402
from test_e2e import E2E  # noqa: E402

SKIPPED = 77
PODMAN: podman_env.Podman
IMAGE = ""
LAYOUT: Path
MANIFEST = HERE.parent.parent / "contrib" / "addrsync-cronjob.yaml"
CONTAINERS = HERE.parent.parent / "doc" / "containers.md"
RUN_TIMEOUT = 120.0  # a run takes about a second
# How doc/containers.md runs the image, but on the host's network, to reach the proxy on loopback.
RUN = ["run", "--rm", "--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
       "--network=host"]
NOBODY = 65534
CONFIG_ENV = "/etc/addrsync/.env"
USAGE = (b"usage: addrsync (takes no arguments: one pass with the .env of the working "
         b"directory; see addrsync(1))\n")


def documented_podman_run() -> list[str]:
    """The first `podman run` command line of doc/containers.md's sh blocks, as words."""
    for block in re.findall(r"```sh\n(.*?)```", CONTAINERS.read_text(), re.S):
        for line in block.replace("\\\n", " ").splitlines():
            words = shlex.split(line, comments=True)
            if words[:2] == ["podman", "run"]:
                return words
    raise AssertionError("no podman run line in doc/containers.md")


class Container(E2E):
    """Runs of the image; `zone` names the zone the report is expected to be stamped in."""

    zone: datetime.tzinfo | None = None
    WINDOW = simnet.PROVIDER_SPACING  # the packaged program's spacing

    def setUp(self):
        reason = PODMAN.unusable()
        if reason:
            self.skipTest(reason)
        self.files = Path(tempfile.mkdtemp(prefix="addrsync-image-"))
        self.files.chmod(0o755)  # the container's user reads the files mounted from here
        self.addCleanup(shutil.rmtree, self.files, ignore_errors=True)

    def file(self, name: str, content: bytes, mode: int = 0o644, owner: int = 0,
             group: int = 0) -> Path:
        path = self.files / name
        path.write_bytes(content)
        os.chown(path, owner, group)
        path.chmod(mode)
        return path

    def env_file(self, account: dict, mode: int = 0o400, owner: int = NOBODY) -> Path:
        return self.file(".env", json.dumps(account).encode(), mode, owner, owner)

    def trust(self) -> Path:
        """The image's own bundle with the test CA added: what a container trusts that is given
        this file in place of the bundle."""
        bundle = Layout(LAYOUT).data[BUNDLE.lstrip("/")]
        return self.file("ca-certificates.crt",
                         bundle + test_e2e.shared_pki().trusted.cert_file.read_bytes())

    def run_image(self, net: simnet.Simnet, *options: str, tz: str | None = test_e2e.TZ,
                  env: dict[str, str] | None = None, command: list[str] | None = None,
                  run: list[str] = RUN, args: tuple[str, ...] = ()) -> simnet.RunResult:
        """One `podman run` of the image with `options` after `run`; or `command` (a podman
        command line whose last word is what is started) in its place."""
        variables = {"HTTPS_PROXY": net.proxy_url, **({"TZ": tz} if tz else {}), **(env or {})}
        if command is None:
            command = [*run, *options, *(f"--env={name}={value}"
                                         for name, value in variables.items())]
            started = IMAGE
        else:
            command, started = command[:-1], command[-1]
        # podman itself gets only its own configuration; the program's variables are above.
        outside = {name: None for name in ("HTTPS_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "TZ")}
        return net.run(started, EnvFile.MISSING, {**outside, **PODMAN.environment},
                       RUN_TIMEOUT, wrapper=["podman", *command], args=args)

    def assert_local_time(self, stamp: str, result: simnet.RunResult) -> None:
        if self.zone is None:
            return super().assert_local_time(stamp, result)
        seen = datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S")
        window = [datetime.datetime.fromtimestamp(moment, self.zone).replace(tzinfo=None)
                  for moment in (int(result.started), result.finished + 1)]
        self.assertTrue(window[0] <= seen <= window[1],
                        f"report stamped {stamp}, run was {window[0]:%H:%M:%S}-"
                        f"{window[1]:%H:%M:%S} in {self.zone}")


class Run(Container):
    def test_update_with_env_of_nobody_mounted_read_only(self):
        """The image's user reads a .env that is its own and nobody else's (0400), trusting
        the image's own bundle with the test CA in it, at the path libcurl reads."""
        with self.internet(ZONES) as net:
            result = self.run_image(net, f"--volume={self.env_file(ACCOUNT)}:{CONFIG_ENV}:ro",
                                    f"--volume={self.trust()}:{BUNDLE}:ro")
        self.assert_run(net, result, OUTPUT, REQUESTS)
        self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443"])

    def test_failure_statuses(self):
        """Status 1 with the one stamped report; status 2, before anything is read, for an
        argument."""
        with self.internet(ZONES) as net:
            net.sites[PORKBUN_HOST].override("retrieve", "example.net", 1, FAILING)
            result = self.run_image(net, f"--volume={self.env_file(ACCOUNT)}:{CONFIG_ENV}:ro",
                                    f"--volume={self.trust()}:{BUNDLE}:ro")
        self.assert_run(net, result, OUTPUT[:4], REQUESTS[:4], FAILURE)
        for args in (("--help",), ("run", "now")):
            with self.subTest(args=args), self.internet(ZONES) as net:
                result = self.run_image(net, args=args)
                self.assertEqual((result.code, result.stdout, result.stderr), (2, b"", USAGE))
                self.assertEqual((result.requests, result.connects, net.problems), ([], [], []))

    def test_runs_as_nobody_never_as_root(self):
        """The image names its user by number, so a runtime can tell it is not root; root's
        own .env (0600) is then out of its reach, and without one it says so."""
        inspected = PODMAN("image", "inspect", "--format", "{{json .Config}}", IMAGE)
        self.assertEqual(inspected.returncode, 0, inspected.stderr)
        self.assertEqual(json.loads(inspected.stdout)["User"], f"{NOBODY}:{NOBODY}")
        cases = [  # (podman options, report)
            ([f"--volume={self.env_file(ACCOUNT, 0o600, 0)}:{CONFIG_ENV}:ro"],
             "open .env: Permission denied"),
            ([], "open .env: No such file or directory"),
        ]
        for options, report in cases:
            with self.subTest(report), self.internet(ZONES) as net:
                result = self.run_image(net, *options)
                self.assert_run(net, result, [], [], report, connects=[])

    def test_env_from_a_podman_secret_as_the_readme_runs_it(self):
        """A root-only .env given as a secret, mounted 0400 for the image's user: the command
        line of doc/containers.md, on the host's network and with the test CA added to the
        bundle."""
        words = documented_podman_run()
        self.assertEqual((words[:2], words[-1]), (["podman", "run"], IMAGE))
        secret = re.fullmatch(r"([^,]+),type=mount,target=/etc/addrsync/\.env,uid=65534,"
                              r"gid=65534,mode=0400", words[words.index("--secret") + 1])
        self.assertIsNotNone(secret, words)
        created = PODMAN("secret", "create", secret.group(1),
                         str(self.env_file(ACCOUNT, 0o600, 0)))
        self.assertEqual(created.returncode, 0, created.stderr)
        self.addCleanup(PODMAN, "secret", "rm", secret.group(1))
        with self.internet(ZONES) as net:
            result = self.run_image(net, "--network=host", f"--volume={self.trust()}:{BUNDLE}:ro",
                                    run=words[1:-1])
        self.assert_run(net, result, OUTPUT, REQUESTS)
        self.assertEqual(words[1:-1], RUN[:-1] + ["--secret", secret.group(0)],
                         "the other runs here are not doc/containers.md's")

    def test_named_time_zone_stamps_the_report(self):
        """The image's zoneinfo: named zones, half and three-quarter hours, summer time; and
        UTC, /etc/localtime's zone, without TZ."""
        for name in ("Asia/Kolkata", "Asia/Kathmandu", "America/St_Johns",
                     "Australia/Lord_Howe", None):
            self.zone = zoneinfo.ZoneInfo(name or "Etc/UTC")
            with self.subTest(zone=name), self.internet(ZONES) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, FAILING)
                result = self.run_image(
                    net, f"--volume={self.env_file(ACCOUNT)}:{CONFIG_ENV}:ro",
                    f"--volume={self.trust()}:{BUNDLE}:ro", tz=name)
                self.assert_run(net, result, OUTPUT[:2], REQUESTS[:2], FAILURE)

    def test_certificates_are_checked_against_the_image_trust_store(self):
        """Not given the test CA, the image's own store (Debian's) does not know it: the run
        ends at the first handshake and no request reaches a fake. Given the CA as a file of
        its own, named by SSL_CERT_FILE, the run trusts it in place of the store."""
        with self.internet(ZONES) as net:
            result = self.run_image(net, f"--volume={self.env_file(ACCOUNT)}:{CONFIG_ENV}:ro")
        self.assert_run(net, result, [], [], UNKNOWN_ISSUER, connects=[f"{ADDRESS_HOST}:443"])
        ca = self.file("test-ca.pem", test_e2e.shared_pki().trusted.cert_file.read_bytes())
        with self.internet(ZONES) as net:
            result = self.run_image(net, f"--volume={self.env_file(ACCOUNT)}:{CONFIG_ENV}:ro",
                                    f"--volume={ca}:/run/test-ca.pem:ro",
                                    env={"SSL_CERT_FILE": "/run/test-ca.pem"})
        self.assert_run(net, result, OUTPUT, REQUESTS)


class KubePlay(Container):
    def test_cronjob_pod_template(self):
        """contrib/'s CronJob as far as podman plays it: the pod its job template makes, with
        the manifest's user, read-only root, dropped capabilities and restart policy.

        podman plays no CronJob, so the pod is its job's template as a Pod, as doc/containers.md has
        it. podman 4.3 makes an empty volume of a Secret, so the Secret is given as the file the
        kubelet would make of it: the key's name, owner root, group fsGroup, defaultMode. Added
        for the test: the image's name here, the proxy, and the test CA in the bundle."""
        import yaml  # python3-yaml (install-deps.sh image); listing the cases needs none

        (cronjob,) = yaml.safe_load_all(MANIFEST.read_text())
        self.assertEqual((cronjob["kind"], cronjob["spec"]["concurrencyPolicy"]),
                         ("CronJob", "Forbid"))
        template = copy.deepcopy(cronjob["spec"]["jobTemplate"]["spec"]["template"])
        spec = template["spec"]
        self.assertEqual(spec["restartPolicy"], "Never")
        security = spec["securityContext"]
        self.assertEqual((security["runAsNonRoot"], security["runAsUser"]), (True, NOBODY))
        (container,) = spec["containers"]
        self.assertTrue(container["securityContext"]["readOnlyRootFilesystem"])
        (mount,) = container["volumeMounts"]
        (volume,) = spec["volumes"]
        self.assertEqual((mount["mountPath"], mount["name"], volume["name"]),
                         (CONFIG_ENV, volume["name"], mount["name"]))
        # The key `kubectl create secret generic addrsync-env --from-file=.env=./.env` makes.
        self.assertEqual((volume["secret"]["secretName"], mount["subPath"]),
                         ("addrsync-env", ".env"))

        given = self.file(mount.pop("subPath"), json.dumps(ACCOUNT).encode(),
                          volume["secret"]["defaultMode"], 0, security["fsGroup"])
        spec["volumes"] = [{"name": volume["name"], "hostPath": {"path": str(given),
                                                                 "type": "File"}},
                           {"name": "trust", "hostPath": {"path": str(self.trust()),
                                                          "type": "File"}}]
        container["volumeMounts"].append({"name": "trust", "mountPath": BUNDLE,
                                          "readOnly": True})
        container["image"] = IMAGE
        pod_name = f"addrsync-{os.getpid()}"
        with self.internet(ZONES) as net:
            container["env"] = container.get("env", []) + [{"name": "HTTPS_PROXY",
                                                            "value": net.proxy_url}]
            pod = self.file("pod.yaml", yaml.safe_dump({
                "apiVersion": "v1", "kind": "Pod", "metadata": {"name": pod_name},
                "spec": spec}).encode())
            played = PODMAN("kube", "play", "--network=host", "--start=false", str(pod))
            self.addCleanup(PODMAN, "pod", "rm", "--force", pod_name)
            self.assertEqual(played.returncode, 0, played.stderr)
            started = f"{pod_name}-{container['name']}"
            result = self.run_image(net, command=["start", "--attach", started])
        self.assert_run(net, result, OUTPUT, REQUESTS)
        inspected = PODMAN("container", "inspect", "--format",
                           "{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} "
                           "{{.HostConfig.RestartPolicy.Name}} {{len .HostConfig.CapAdd}}",
                           started)
        self.assertEqual(inspected.stdout.decode(), f"{NOBODY}:{NOBODY} true no 0\n")


def main() -> int:
    global PODMAN, IMAGE, LAYOUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state", type=Path, help="the podman set-up of podman_env.py")
    parser.add_argument("--image", help="the image's name there")
    parser.add_argument("--layout", type=Path, help="the image's OCI layout")
    parser.add_argument("--list", action="store_true", help="print the test ids and stop")
    args, rest = parser.parse_known_args()
    if args.list:
        for case in (Run, KubePlay):
            print("\n".join(f"{case.__name__}.{name}"
                            for name in unittest.defaultTestLoader.getTestCaseNames(case)))
        return 0
    if not (args.state and args.image and args.layout):
        parser.error("--state, --image and --layout are required")
    PODMAN, IMAGE, LAYOUT = podman_env.Podman(args.state), args.image, args.layout
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    if outcome.wasSuccessful() and outcome.testsRun and len(outcome.skipped) == outcome.testsRun:
        return SKIPPED
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
