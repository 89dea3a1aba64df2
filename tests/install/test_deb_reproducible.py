#!/usr/bin/env python3
"""The package gives the same bytes whatever the build's conditions and the build root's extras.

    test_deb_reproducible.py --source SOURCE --first FIRST_BUILD_DIR --roots ROOTS --work WORK
                             [--arch arm64|armhf]

FIRST_BUILD_DIR holds the packages that scripts/build-deb.sh built in the plain build root (the
deb.build test). reprotest builds twice more, with scripts/build-deb.sh on a copy of the source,
in a build root with other packages besides (EXTRA): once as a control, and once with its
variations on (build path, time, time zone, locales, umask, host and domain name, number of
CPUs, kernel personality, ASLR, file ordering, HOME, PATH, environment). reprotest compares the
two; every .deb of its control must then be byte for byte that of the plain root. Roots are
kept in ROOTS, the copy and reprotest's results in WORK. With --arch, the package is cross-built
for that architecture, as deb.build of a cross tree builds it.
"""

from __future__ import annotations

import argparse
import hashlib
import shlex
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

# Packages a build host often has and the package build must not notice: faketime and all
# locales make reprotest's time and locale variations reach the build; git, pkgconf and python3
# are tools CMake and debhelper would pick up if they looked for them.
EXTRA = ["faketime", "locales-all", "git", "pkgconf", "python3"]
# reprotest varies the user with sudo, which this machine has not (see the report).
VARIATIONS = ["+all", "-user_group", "domain_host.use_sudo=0"]
ARGS: argparse.Namespace


def export_source(source: Path, target: Path) -> None:
    """The tracked and new, not ignored, files of the tree, as build-deb.sh copies them."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        names = [name for name in listed.stdout.decode().split("\0") if name]
    else:  # not a git tree: everything but the build trees
        names = [str(path.relative_to(source)) for path in source.rglob("*")
                 if not path.relative_to(source).parts[0].startswith("build")
                 and not path.is_dir()]
    for name in names:
        path = source / name
        if path.exists() or path.is_symlink():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target / name, follow_symlinks=False)


class Reproducible(unittest.TestCase):
    maxDiff = None

    def test_reprotest_and_other_root_give_the_same_bytes(self):
        first = sorted(ARGS.first.glob("*.deb"))
        self.assertEqual(len(first), 2, "the package and its dbgsym")
        work = ARGS.work
        shutil.rmtree(work, ignore_errors=True)
        source = work / "source"
        source.mkdir(parents=True)
        export_source(ARGS.source, source)
        store = work / "store"
        build = " ".join(["scripts/build-deb.sh", *(["--arch", ARGS.arch] if ARGS.arch else []),
                          "--roots", shlex.quote(str(ARGS.roots)),
                          "--extra", ",".join(EXTRA), "build-deb"])
        command = ["reprotest", "--verbosity=1", f"--store-dir={store}",
                   "--variations=" + ",".join(VARIATIONS), "--diffoscope-arg=--text=-",
                   "--build-command", build, str(source), "build-deb/*.deb",
                   "--", "null"]
        print("$ " + shlex.join(command), file=sys.stderr, flush=True)
        ran = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=ARGS.timeout)
        (work / "reprotest.log").write_text(ran.stdout)
        # What reprotest varied, as it says so.
        varied = [line for line in ran.stdout.splitlines()
                  if "variation" in line.lower() and ":" in line]
        print("\n".join(varied), file=sys.stderr)
        differences = sorted(store.glob("*.diffoscope.out"))
        self.assertEqual(ran.returncode, 0, "".join(
            path.read_text(errors="replace")[:12000] for path in differences)
            or ran.stdout[-12000:])
        self.assertIn("Reproduction successful", ran.stdout)

        control = sorted(store.glob("control/**/build-deb/*.deb"))
        self.assertEqual([path.name for path in control], [path.name for path in first])
        for plain, extra in zip(first, control):
            digests = [hashlib.sha256(path.read_bytes()).hexdigest() for path in (plain, extra)]
            print(f"{plain.name}: sha256 {digests[0]}", file=sys.stderr)
            self.assertEqual(digests[0], digests[1],
                             f"{plain} (plain root) and {extra} (root with {EXTRA}) differ")


def main() -> None:
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--first", type=Path, required=True)
    parser.add_argument("--roots", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--timeout", type=float, default=2100)
    parser.add_argument("--arch", choices=["arm64", "armhf"])
    ARGS, rest = parser.parse_known_args()
    ARGS.roots, ARGS.work = ARGS.roots.resolve(), ARGS.work.resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
