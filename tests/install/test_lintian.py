#!/usr/bin/env python3
"""lintian --pedantic on the built package: no error or warning, no other tag left unexplained.

    test_lintian.py PACKAGE.changes

Runs on the .changes, so the package, its debug symbols and the .buildinfo are all checked.
An info (I) or pedantic (P) tag may stay only when KEPT below gives the reason, which the
README repeats.
"""

from __future__ import annotations

import re
import subprocess
import sys
import unittest
from pathlib import Path

CHANGES: Path
KEPT: dict[str, str] = {}  # tag: why it stays; none at present
TAG = re.compile(r"^([EWIPXO]): (\S+): (\S+)(.*)$")


class Lintian(unittest.TestCase):
    maxDiff = None

    def test_no_tag_but_the_kept_ones(self):
        result = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                                 "--no-tag-display-limit", str(CHANGES)],
                                capture_output=True, text=True, timeout=600)
        print(f"\nlintian --pedantic: {result.stdout.strip() or 'no tags'}", file=sys.stderr)
        tags = [TAG.match(line) for line in result.stdout.splitlines()]
        self.assertNotIn(None, tags, result.stdout)
        unexplained = [match.group(0) for match in tags
                       if match.group(1) in "EW" or match.group(3) not in KEPT]
        self.assertEqual(unexplained, [])
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    CHANGES = Path(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
