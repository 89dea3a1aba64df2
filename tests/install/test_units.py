#!/usr/bin/env python3
"""The systemd units: systemd-analyze finds nothing wrong, and the service is well confined.

    test_units.py UNIT_DIR MAN_PAGE ADDRSYNC_BINARY [TestCase.test_name ...]

Needs no running systemd. `verify` checks that ExecStart= names an executable and that
Documentation=man:addrsync(1) resolves, so it runs on copies whose ExecStart= is the built
binary, with MANPATH pointing at the page of this tree.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

UNIT_DIR: Path
MAN_PAGE: Path
BINARY: Path

SHIPPED_EXEC_START = "ExecStart=/usr/bin/addrsync\n"
# Levels systemd-analyze security gives, best first; "OK" and better pass.
GOOD_LEVELS = ("PERFECT", "SAFE", "OK")
OVERALL = re.compile(r"Overall exposure level for addrsync\.service: (\d+\.\d) (\w+)")


class Units(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="addrsync-units-"))
        self.addCleanup(shutil.rmtree, self.dir)
        service = (UNIT_DIR / "addrsync.service").read_text()
        self.assertEqual(service.count(SHIPPED_EXEC_START), 1)
        (self.dir / "addrsync.service").write_text(
            service.replace(SHIPPED_EXEC_START, f"ExecStart={BINARY.resolve()}\n"))
        shutil.copy(UNIT_DIR / "addrsync.timer", self.dir)
        (self.dir / "man" / "man1").mkdir(parents=True)
        shutil.copy(MAN_PAGE, self.dir / "man" / "man1" / "addrsync.1")

    def analyze(self, *args: str) -> subprocess.CompletedProcess:
        env = {**os.environ, "MANPATH": str(self.dir / "man"), "SYSTEMD_PAGER": "",
               "SYSTEMD_COLORS": "0", "LC_ALL": "C.UTF-8"}
        return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True,
                              env=env, timeout=120)

    def test_verify_finds_nothing(self):
        result = self.analyze("verify", str(self.dir / "addrsync.service"),
                              str(self.dir / "addrsync.timer"))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_service_exposure_is_1_1_or_better(self):
        result = self.analyze("security", "--offline=yes", "--no-pager",
                              str(self.dir / "addrsync.service"))
        self.assertEqual(result.returncode, 0, result.stderr)
        overall = OVERALL.search(result.stdout)
        self.assertIsNotNone(overall, result.stdout)
        print(f"\nexposure {overall.group(1)} {overall.group(2)}", file=sys.stderr)
        self.assertIn(overall.group(2), GOOD_LEVELS, result.stdout)
        self.assertLessEqual(float(overall.group(1)), 1.1, result.stdout)


if __name__ == "__main__":
    UNIT_DIR, MAN_PAGE, BINARY = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
