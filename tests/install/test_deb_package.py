#!/usr/bin/env python3
"""The built package is labelled with the architecture its program is built for, and depends on
what the program needs.

    test_deb_package.py PACKAGE.deb ARCH      ARCH: amd64, arm64 or armhf

Architecture: must be ARCH exactly, /usr/bin/addrsync an ELF file for that machine and ABI (an
armhf package of ARMv7 code, as Debian's armhf is), and Depends: name the same packages on
every architecture, the cross-built ones as the native one.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import deb_package

PACKAGE: Path
ARCH: str
# What readelf says of the program of each architecture's package.
ELF = {
    "amd64": {"Class": "ELF64", "Machine": "Advanced Micro Devices X86-64",
              "interpreter": "/lib64/ld-linux-x86-64.so.2"},
    "arm64": {"Class": "ELF64", "Machine": "AArch64",
              "interpreter": "/lib/ld-linux-aarch64.so.1"},
    "armhf": {"Class": "ELF32", "Machine": "ARM", "Flags": "0x5000400, Version5 EABI, hard-float ABI",
              "interpreter": "/lib/ld-linux-armhf.so.3", "Tag_CPU_arch": "v7"},
}
# The packages of Depends: in the order dpkg-gencontrol writes them: ${shlibs:Depends}, as
# dpkg-shlibdeps finds them, merged with debian/control's own libcurl4 (>= 7.87.0), then
# ca-certificates.
DEPENDS = ["libc6", "libcurl4", "libgcc-s1", "libssl3", "libstdc++6", "ca-certificates"]


def elf_facts(binary: Path) -> dict[str, str]:
    """Class, Machine, Flags, the program interpreter and, on ARM, Tag_CPU_arch."""
    shown = subprocess.run(["readelf", "--file-header", "--program-headers", "--arch-specific",
                            "--wide", str(binary)], check=True, capture_output=True,
                           text=True).stdout
    facts = {}
    for line in shown.splitlines():
        name, _, value = line.strip().partition(":")
        if name in ("Class", "Machine", "Flags", "Tag_CPU_arch"):
            facts.setdefault(name, value.strip())
        elif name == "[Requesting program interpreter":
            facts["interpreter"] = value.strip().rstrip("]")
    return facts


class Package(unittest.TestCase):
    maxDiff = None

    def test_architecture_matches_the_program(self):
        self.assertEqual(deb_package.field(PACKAGE, "Architecture"), ARCH)
        with tempfile.TemporaryDirectory(prefix="addrsync-package-") as tree:
            subprocess.run(["dpkg-deb", "--extract", str(PACKAGE), tree], check=True)
            binary = Path(tree) / "usr/bin/addrsync"
            described = subprocess.run(["file", "--brief", str(binary)], check=True,
                                       capture_output=True, text=True).stdout.strip()
            print(f"\n{PACKAGE.name}: Architecture: {ARCH}\nusr/bin/addrsync: {described}",
                  file=sys.stderr)
            facts = elf_facts(binary)
        expected = ELF[ARCH]
        self.assertEqual({name: facts.get(name) for name in expected}, expected)

    def test_depends(self):
        depends = deb_package.field(PACKAGE, "Depends")
        print(f"\n{PACKAGE.name}: Depends: {depends}", file=sys.stderr)
        self.assertEqual(deb_package.depends_names(PACKAGE), DEPENDS)
        self.assertIn("libcurl4 (>= 7.87.0)", depends.split(", "))


    def test_buildinfo_records_no_make_variables(self):
        """The .buildinfo beside the package keeps the environment dpkg lets it keep, but
        nothing of the make target that started the build: `make deb` and `make image` give
        the same one."""
        buildinfo = PACKAGE.with_suffix(".buildinfo").read_text()
        environment = buildinfo.split("\nEnvironment:\n", 1)[1]
        names = [line.strip().split("=", 1)[0] for line in environment.splitlines()
                 if line.startswith(" ")]
        self.assertIn("SOURCE_DATE_EPOCH", names)
        self.assertEqual([name for name in names if name.startswith(("MAKE", "MFLAGS"))], [],
                         environment)


if __name__ == "__main__":
    PACKAGE, ARCH = Path(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
