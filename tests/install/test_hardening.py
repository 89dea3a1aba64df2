#!/usr/bin/env python3
"""hardening-check finds all five protections in a binary of the program.

    test_hardening.py --package PACKAGE.deb     the packaged /usr/bin/addrsync
    test_hardening.py --make-build BUILD_DIR    BUILD_DIR/addrsync as `make build` makes it

Control-flow protection is not required: the compiler marks the program's own code
(-fcf-protection), but Debian 12's C library start files are not marked, so the linked
program cannot be. Stack-clash protection reads "unknown" where no function has a frame
large enough to need probes, which hardening-check does not count as missing.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
ARGS: list[str]
EXPECTED = [" Position Independent Executable: yes",
            " Stack protected: yes",
            " Fortify Source functions: yes (some protected functions found)",
            " Read-only relocations: yes",
            " Immediate binding: yes"]


class Hardening(unittest.TestCase):
    maxDiff = None

    def check(self, binary: Path) -> None:
        result = subprocess.run(["hardening-check", "--nocfprotection", str(binary)],
                                capture_output=True, text=True, timeout=120)
        print(f"\n{result.stdout}", file=sys.stderr, end="")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], f"{binary}:")
        self.assertEqual(lines[1:6], EXPECTED)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_all_five(self):
        mode, target = ARGS
        if mode == "--package":
            with tempfile.TemporaryDirectory(prefix="addrsync-hardening-") as tree:
                subprocess.run(["dpkg-deb", "--extract", target, tree], check=True)
                self.check(Path(tree) / "usr/bin/addrsync")
        else:
            self.assertEqual(mode, "--make-build")
            built = subprocess.run(["make", "--no-print-directory", "-C", str(SOURCE), "build",
                                    f"BUILD={target}"], capture_output=True, text=True,
                                   timeout=900, env={**os.environ, "MAKEFLAGS": ""})
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            self.check(Path(target) / "addrsync")


if __name__ == "__main__":
    ARGS = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
