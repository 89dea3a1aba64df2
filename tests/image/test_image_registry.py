#!/usr/bin/env python3
"""Publishing and signing the image as doc/containers.md says, against Debian's docker-registry
(the distribution registry) on loopback, started by the test in a directory of its own:

    test_image_registry.py --layout LAYOUT [unittest args]

The image goes to the registry with `skopeo copy --all --preserve-digests` from the OCI layout,
under the digest the build printed, where a docker-archive gives another. Its sigstore
signature (scripts/sigstore-key.py, scripts/sigstore-sign.py) goes beside it as the registry's
tag sha256-<hex>.sig; the documented policy.json makes skopeo refuse the image without one.
Debian 12's skopeo is built without sigstore and checks no signature it finds, so the test
checks the signature itself as cosign does with a public key: the attachment of the pulled
manifest's digest, its payload naming that digest and the name, its ECDSA signature valid
under the key (openssl).
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
sys.path.insert(0, str(HERE))

import podman_env  # noqa: E402
from oci_layout import Layout  # noqa: E402

LAYOUT: Layout
START_TIMEOUT = 30  # seconds for the registry to answer; it takes under 0.5
COMMAND_TIMEOUT = 300  # one skopeo or openssl command; each takes about a second
DOC_NAME = "registry.example.org"  # the registry doc/containers.md publishes to
DOC_KEY = "/etc/containers/addrsync-sigstore.pub"  # the key its policy.json names


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def documented_policy(name: str, key: Path) -> dict:
    """The policy.json of doc/containers.md, for this registry and key."""
    text = (SOURCE / "doc/containers.md").read_text()
    block = re.search(r"/etc/containers/policy\.json.*?```json\n(.*?)```", text, re.S).group(1)
    return json.loads(block.replace(DOC_NAME, name).replace(DOC_KEY, str(key)))


class Registry(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="addrsync-registry-"))
        cls.port = free_port()
        cls.host = f"127.0.0.1:{cls.port}"
        (cls.work / "config.yml").write_text(
            "version: 0.1\n"
            f"storage:\n  filesystem:\n    rootdirectory: {cls.work / 'data'}\n"
            f"http:\n  addr: {cls.host}\n"
            "log:\n  level: warn\n")
        cls.log = open(cls.work / "registry.log", "wb")
        cls.registry = subprocess.Popen(["docker-registry", "serve", str(cls.work / "config.yml")],
                                        stdout=cls.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                with urllib.request.urlopen(f"http://{cls.host}/v2/", timeout=5) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                pass
            if cls.registry.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("the registry did not start:\n"
                                   + (cls.work / "registry.log").read_text())
            time.sleep(0.1)
        # Where skopeo looks for sigstore signatures: beside the images, in this registry.
        (cls.work / "registries.d").mkdir()
        (cls.work / "registries.d/addrsync.yaml").write_text(
            f"docker:\n  {cls.host}:\n    use-sigstore-attachments: true\n")

    @classmethod
    def tearDownClass(cls):
        cls.registry.terminate()
        try:
            cls.registry.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.registry.kill()
            cls.registry.wait()
        cls.log.close()
        subprocess.run(["rm", "-rf", str(cls.work)], check=True)

    def skopeo(self, *args: str, policy: Path | None = None) -> subprocess.CompletedProcess:
        options = ["--policy", str(policy)] if policy else ["--insecure-policy"]
        return subprocess.run(podman_env.shadowed(
            ["skopeo", *options, "--registries.d", str(self.work / "registries.d"), *args]),
            capture_output=True, text=True, timeout=COMMAND_TIMEOUT)

    def publish(self, source: str, name: str, *options: str) -> str:
        """Copies `source` to this registry as `name` (REPO:TAG), the way doc/containers.md
        publishes; returns the digest the registry serves for it."""
        copied = self.skopeo("copy", "--quiet", "--dest-tls-verify=false", *options, source,
                             f"docker://{self.host}/{name}")
        self.assertEqual(copied.returncode, 0, copied.stderr)
        return self.digest(name)

    def digest(self, name: str) -> str:
        raw = self.skopeo("inspect", "--raw", "--tls-verify=false", f"docker://{self.host}/{name}")
        self.assertEqual(raw.returncode, 0, raw.stderr)
        return "sha256:" + hashlib.sha256(raw.stdout.encode()).hexdigest()

    def blob(self, repository: str, digest: str) -> bytes:
        with urllib.request.urlopen(f"http://{self.host}/v2/{repository}/blobs/{digest}",
                                    timeout=30) as answer:
            data = answer.read()
        self.assertEqual("sha256:" + hashlib.sha256(data).hexdigest(), digest)
        return data

    def test_published_under_the_digest_of_the_build(self):
        """The documented path keeps the manifest's bytes, so its digest, the SBOM's subject,
        is the registry's; a docker-archive (what `docker load` reads) is compressed anew and
        gets another."""
        built = LAYOUT.descriptor["digest"]
        self.assertEqual(self.publish(f"oci:{LAYOUT.path}", "addrsync:1.0.0", "--all",
                                      "--preserve-digests"), built)
        archive = LAYOUT.path.with_name(LAYOUT.path.name.removesuffix(".oci") + ".docker.tar")
        self.assertNotEqual(self.publish(f"docker-archive:{archive}", "addrsync-docker:1.0.0"),
                            built)

    def verify(self, repository: str, tag: str, key: Path) -> str:
        """What `cosign verify --key` checks, as a verdict: "verified", or why not."""
        digest = self.digest(f"{repository}:{tag}")
        raw = self.skopeo("inspect", "--raw", "--tls-verify=false",
                          f"docker://{self.host}/{repository}:{digest.replace(':', '-')}.sig")
        if raw.returncode != 0:
            return "no signature"
        verdicts = []
        for layer in json.loads(raw.stdout)["layers"]:
            payload = self.blob(repository, layer["digest"])
            signature = base64.b64decode(layer["annotations"]["dev.cosignproject.cosign/signature"])
            with tempfile.NamedTemporaryFile() as file:
                file.write(signature)
                file.flush()
                checked = subprocess.run(
                    ["openssl", "dgst", "-sha256", "-verify", str(key), "-signature", file.name],
                    input=payload, capture_output=True, timeout=COMMAND_TIMEOUT)
            critical = json.loads(payload)["critical"]
            verdicts.append(
                "bad signature" if checked.returncode != 0 else
                "another image" if critical["image"]["docker-manifest-digest"] != digest else
                "another name" if critical["identity"]["docker-reference"] !=
                f"{self.host}/{repository}:{tag}" else "verified")
        return "verified" if "verified" in verdicts else ", ".join(verdicts)

    def make_key(self, prefix: str) -> tuple[Path, Path, Path]:
        passphrase = self.work / f"{prefix}.passphrase"
        passphrase.write_text("a passphrase for the test\n")
        made = subprocess.run([str(SOURCE / "scripts/sigstore-key.py"), "--output-prefix",
                               str(self.work / prefix), "--passphrase-file", str(passphrase)],
                              capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stderr)
        return self.work / f"{prefix}.private", self.work / f"{prefix}.pub", passphrase

    def sign(self, key: tuple[Path, Path, Path], repository: str, tag: str, digest: str,
             identity: str | None = None) -> None:
        out = self.work / f"signature-{repository.replace('/', '-')}"
        signed = subprocess.run(
            [str(SOURCE / "scripts/sigstore-sign.py"), "--key", str(key[0]), "--passphrase-file",
             str(key[2]), "--identity", identity or f"{self.host}/{repository}:{tag}",
             "--digest", digest, "--out", str(out)],
            capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.publish(f"oci:{out}", f"{repository}:{digest.replace(':', '-')}.sig",
                     "--preserve-digests")

    def test_signed_image_accepted_unsigned_or_altered_refused(self):
        key, other = self.make_key("publisher"), self.make_key("someone-else")
        policy = self.work / "policy.json"
        policy.write_text(json.dumps(documented_policy(self.host, key[1])))
        source = f"oci:{LAYOUT.path}"
        digest = self.publish(source, "addrsync/signed:1.0.0", "--all", "--preserve-digests")
        self.sign(key, "addrsync/signed", "1.0.0", digest)
        self.publish(source, "addrsync/unsigned:1.0.0", "--all", "--preserve-digests")
        self.sign(other, "addrsync/foreign", "1.0.0", self.publish(source, "addrsync/foreign:1.0.0", "--all",
                                                          "--preserve-digests"))
        self.sign(key, "addrsync/renamed", "1.0.0",
                  self.publish(source, "addrsync/renamed:1.0.0", "--all", "--preserve-digests"),
                  identity=f"{self.host}/addrsync/renamed:2.0.0")
        # The tag moved to another manifest after signing: its signature is of the old one.
        self.sign(key, "addrsync/moved", "1.0.0",
                  self.publish(source, "addrsync/moved:1.0.0", "--all", "--preserve-digests"))
        archive = LAYOUT.path.with_name(LAYOUT.path.name.removesuffix(".oci") + ".docker.tar")
        self.publish(f"docker-archive:{archive}", "addrsync/moved:1.0.0")
        cases = [("addrsync/signed", "verified"), ("addrsync/unsigned", "no signature"),
                 ("addrsync/foreign", "bad signature"), ("addrsync/renamed", "another name"),
                 ("addrsync/moved", "no signature")]
        for repository, verdict in cases:
            with self.subTest(repository):
                self.assertEqual(self.verify(repository, "1.0.0", key[1]), verdict)
        # skopeo, with the documented policy, refuses what carries no signature; a signature
        # it finds, it checks where it is built with sigstore.
        for repository, verdict in cases:
            pulled = self.skopeo("copy", "--quiet", "--src-tls-verify=false",
                                 f"docker://{self.host}/{repository}:1.0.0",
                                 f"dir:{self.work / ('pulled-' + repository.replace('/', '-'))}", policy=policy)
            with self.subTest(f"skopeo: {repository}"):
                if "sigstore disabled" in pulled.stderr:
                    self.assertNotEqual(verdict, "no signature", pulled.stderr)
                    print(f"\nskopeo here cannot check a sigstore signature: {repository}: "
                          f"{pulled.stderr.strip()}", file=sys.stderr)
                elif verdict == "verified":
                    self.assertEqual(pulled.returncode, 0, pulled.stderr)
                else:
                    self.assertNotEqual(pulled.returncode, 0)
                    if verdict == "no signature":
                        self.assertIn("A signature was required, but no signature exists",
                                      pulled.stderr)


def main() -> int:
    global LAYOUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", type=Path, required=True)
    args, rest = parser.parse_known_args()
    LAYOUT = Layout(args.layout)
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
