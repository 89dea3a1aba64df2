"""Helpers for the tests of the Debian package: its fields, and a copy with a higher version."""

from __future__ import annotations

import re
import subprocess
import tempfile
from pathlib import Path


def field(package: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "--field", str(package), name], check=True,
                          capture_output=True, text=True).stdout.strip()


def depends_names(package: Path) -> list[str]:
    """The packages Depends: names, the first of each set of alternatives."""
    names = []
    for clause in field(package, "Depends").split(","):
        first = clause.split("|")[0].strip()
        names.append(re.split(r"[\s(:]", first, maxsplit=1)[0])
    return names


def with_higher_version(package: Path, directory: Path, suffix: str = "+upgrade1") -> Path:
    """The same package with `suffix` after its version, as the next release would be."""
    version = field(package, "Version")
    with tempfile.TemporaryDirectory(prefix="addrsync-repack-") as scratch:
        tree = Path(scratch) / "tree"
        subprocess.run(["dpkg-deb", "--raw-extract", str(package), str(tree)], check=True)
        control = tree / "DEBIAN" / "control"
        text = control.read_text()
        control.write_text(text.replace(f"\nVersion: {version}\n",
                                        f"\nVersion: {version}{suffix}\n", 1))
        target = directory / package.name.replace(f"_{version}_", f"_{version}{suffix}_")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(target)],
                       check=True, capture_output=True)
    assert field(target, "Version") == version + suffix
    return target
