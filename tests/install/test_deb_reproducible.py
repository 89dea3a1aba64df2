#!/usr/bin/env python3
"""A second package build, elsewhere, later and under umask 0077, gives the same bytes.

    test_deb_reproducible.py FIRST_BUILD_DIR SECOND_BUILD_DIR

FIRST_BUILD_DIR holds the packages of a build under umask 0022 (the deb.build test);
scripts/build-deb.sh builds again into SECOND_BUILD_DIR, and every .deb must compare equal
with `cmp`.
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
FIRST: Path
SECOND: Path


class Reproducible(unittest.TestCase):
    maxDiff = None

    def test_second_build_is_identical(self):
        first = sorted(FIRST.glob("*.deb"))
        self.assertNotEqual(first, [])
        self.assertNotEqual(FIRST.resolve(), SECOND.resolve())
        # A build within the same second as the first would not show a time stamp leaking in.
        while time.time() - max(path.stat().st_mtime for path in first) < 2:
            time.sleep(0.5)
        built = subprocess.run(["sh", "-c", 'umask 0077 && exec "$0" "$1"',
                                str(SOURCE / "scripts/build-deb.sh"), str(SECOND)],
                               capture_output=True, text=True, timeout=900)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        second = sorted(SECOND.glob("*.deb"))
        self.assertEqual([path.name for path in second], [path.name for path in first])
        for one, other in zip(first, second):
            compared = subprocess.run(["cmp", str(one), str(other)], capture_output=True,
                                      text=True)
            digest = hashlib.sha256(one.read_bytes()).hexdigest()
            print(f"\ncmp {one} {other}: status {compared.returncode} "
                  f"{compared.stdout.strip()}(sha256 {digest})", file=sys.stderr)
            self.assertEqual((compared.returncode, compared.stdout), (0, ""))


if __name__ == "__main__":
    FIRST, SECOND = Path(sys.argv[1]), Path(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
