#!/usr/bin/env python3
"""contrib/addrsync-cronjob.yaml checked as a file: against the Kubernetes API's schema (the
node modules of scripts/install-npm-deps.sh), and for what it promises a user who applies it.

    test_cronjob_manifest.py --node NODE_DIR --version VERSION [unittest args]
"""

from __future__ import annotations

import argparse
import copy
import json
import re
import subprocess
import sys
import unittest
from pathlib import Path

import yaml  # python3-yaml (install-deps.sh image)

HERE = Path(__file__).resolve().parent
TREE = HERE.parent.parent
MANIFEST = TREE / "contrib" / "addrsync-cronjob.yaml"
CONTAINERS = TREE / "doc" / "containers.md"
NODE_DIR: Path
VERSION = ""
# The answer cap and what a run holds beyond an answer at its peak (bench/README.md's near-cap).
MAX_BODY_MIB, PEAK_ABOVE_BODY_MIB = 64, 32
CREATE_SECRET = "kubectl create secret generic addrsync-env --from-file=.env=./.env"
LABELS = ("app.kubernetes.io/name", "app.kubernetes.io/instance", "app.kubernetes.io/version",
          "app.kubernetes.io/component", "app.kubernetes.io/part-of")


def schema_check(objects: list[dict]) -> subprocess.CompletedProcess:
    return subprocess.run(["node", str(HERE / "kubernetes_schema.mjs"), str(NODE_DIR)],
                          input=json.dumps(objects), capture_output=True, text=True, timeout=60)


def mebibytes(quantity: str) -> float:
    """A Kubernetes memory quantity in MiB (the suffixes a manifest here would use)."""
    number, suffix = re.fullmatch(r"([0-9.]+)([KMG]i|[kMG])?", quantity).groups()
    scale = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 1e3, "M": 1e6, "G": 1e9, None: 1}
    return float(number) * scale[suffix] / 2**20


def containers(cronjob: dict) -> list[dict]:
    return cronjob["spec"]["jobTemplate"]["spec"]["template"]["spec"]["containers"]


class Manifest(unittest.TestCase):
    def setUp(self):
        self.objects = list(yaml.safe_load_all(MANIFEST.read_text()))

    def test_valid_against_the_kubernetes_schema(self):
        checked = schema_check(self.objects)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout, "valid CronJob addrsync\n")

    def test_the_schema_check_finds_a_fault(self):
        """The check itself, given the manifest with one fault each, says where it is."""
        def broken(change) -> dict:
            cronjob = copy.deepcopy(self.objects[0])
            change(cronjob)
            return cronjob

        cases = [  # (fault, what the schema's error names)
            (lambda c: containers(c)[0].update(terminationMessagePolicy="OnError"),
             "containers/0/terminationMessagePolicy"),
            (lambda c: containers(c)[0]["resources"]["limits"].update(cpu="half"),
             "limits/cpu"),
            (lambda c: c["spec"].update(concurrencyPolicy=1), "spec/concurrencyPolicy"),
        ]
        for change, where in cases:
            with self.subTest(where):
                checked = schema_check([broken(change)])
                self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
                self.assertIn(where, checked.stdout)

    def test_holds_no_secret(self):
        """Applying the file replaces nothing a user made: only the CronJob is in it, and the
        Secret it reads is the one the comment and doc/containers.md tell the user to create."""
        self.assertEqual([(each["kind"], each["metadata"]["name"]) for each in self.objects],
                         [("CronJob", "addrsync")])
        (volume,) = self.objects[0]["spec"]["jobTemplate"]["spec"]["template"]["spec"]["volumes"]
        self.assertEqual(volume["secret"]["secretName"], "addrsync-env")
        for path in (MANIFEST, CONTAINERS):
            self.assertTrue(CREATE_SECRET in path.read_text(), f"{path.name}: no {CREATE_SECRET}")

    def test_container_names_its_image_by_digest_and_is_bounded(self):
        (container,) = containers(self.objects[0])
        self.assertRegex(container["image"], rf"^[^@]+/addrsync:{re.escape(VERSION)}"
                                             r"@sha256:[0-9a-f]{64}$")
        self.assertEqual(container["terminationMessagePolicy"], "FallbackToLogsOnError")
        limits = container["resources"]["limits"]
        self.assertIn("cpu", limits)
        memory = mebibytes(limits["memory"])
        self.assertGreaterEqual(memory, MAX_BODY_MIB + PEAK_ABOVE_BODY_MIB)
        self.assertLessEqual(mebibytes(container["resources"]["requests"]["memory"]), memory)

    def test_every_object_carries_the_app_labels(self):
        cronjob = self.objects[0]
        for where, metadata in (("CronJob", cronjob["metadata"]),
                                ("Job", cronjob["spec"]["jobTemplate"]["metadata"]),
                                ("Pod", cronjob["spec"]["jobTemplate"]["spec"]["template"]
                                 ["metadata"])):
            with self.subTest(where):
                labels = metadata["labels"]
                self.assertEqual(sorted(name for name in labels if name in LABELS),
                                 sorted(LABELS))
                self.assertEqual((labels["app.kubernetes.io/name"],
                                  labels["app.kubernetes.io/version"]), ("addrsync", VERSION))


def main() -> int:
    global NODE_DIR, VERSION
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--node", type=Path, required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    NODE_DIR, VERSION = args.node, args.version
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
