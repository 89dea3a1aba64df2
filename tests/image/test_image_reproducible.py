#!/usr/bin/env python3
"""A second build of the image, elsewhere, later and under umask 0077, gives the same digests.

    test_image_reproducible.py FIRST_OUT SECOND_OUT DEB_DIR

FIRST_OUT holds the image the image.build test made from the package in DEB_DIR; image/build.py
builds it again into SECOND_OUT, started from another directory with another TMPDIR. Both take
Debian's packages from the archive as it is at the time, so they can only agree if the archive
did not change in between: the packages each used are compared first, and named if they differ.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
FIRST: Path
SECOND: Path
DEB_DIR: Path


def digests(out: Path) -> dict[str, str]:
    """Every file the build wrote, by name, as its SHA-256."""
    return {path.relative_to(out).as_posix(): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(out.rglob("*")) if path.is_file()}


class Reproducible(unittest.TestCase):
    maxDiff = None

    def test_second_build_is_identical(self):
        first = digests(FIRST)
        self.assertNotEqual(first, {})
        self.assertNotEqual(FIRST.resolve(), SECOND.resolve())
        shutil.rmtree(SECOND, ignore_errors=True)
        # A build within the same second as the first would not show a time stamp leaking in.
        while time.time() - max(path.stat().st_mtime for path in FIRST.iterdir()) < 2:
            time.sleep(0.5)
        with tempfile.TemporaryDirectory(prefix="addrsync-image-again-") as elsewhere:
            built = subprocess.run(
                ["sh", "-c", 'umask 0077 && exec "$@"', "sh", sys.executable,
                 str(SOURCE / "image/build.py"), "--deb-dir", str(DEB_DIR.resolve()), "--out",
                 str(SECOND.resolve())], cwd=elsewhere, env={**os.environ, "TMPDIR": elsewhere},
                capture_output=True, text=True, timeout=900)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        print(f"\n{built.stdout}", file=sys.stderr)
        second = digests(SECOND)
        packages = sorted(name for name in first if name.endswith(".packages"))
        for name in packages:
            self.assertEqual((SECOND / name).read_text(), (FIRST / name).read_text(),
                             "the Debian archive changed between the two builds: build again")
        self.assertEqual(second, first)
        for name, digest in first.items():
            print(f"{name}: sha256:{digest}", file=sys.stderr)


if __name__ == "__main__":
    FIRST, SECOND, DEB_DIR = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
