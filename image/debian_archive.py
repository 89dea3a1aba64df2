"""Debian packages, fetched from Debian's archive and read without installing them.

mmdebstrap resolves the dependencies of a package set for any architecture and downloads the
packages with apt, checking the archive's signatures; with the extract variant it runs no
maintainer script, so a foreign architecture needs no emulator. Its tree is not used: the
downloaded packages are copied out, and their files read here with dpkg-deb.
"""

from __future__ import annotations

import dataclasses
import io
import re
import subprocess
import tarfile
from pathlib import Path

SUITE = "bookworm"
# The mirror this machine's apt uses, when it has one in this form; otherwise mmdebstrap's
# default, deb.debian.org with the suite's updates and security archives.
HOST_SOURCES = Path("/etc/apt/sources.list.d/debian.sources")
FETCH_TIMEOUT = 900  # seconds


@dataclasses.dataclass(frozen=True)
class Member:
    """One entry of a package's files, by absolute path."""

    path: str
    kind: str  # "dir", "file" or "symlink"
    mode: int
    uid: int
    gid: int
    data: bytes = b""
    target: str = ""


@dataclasses.dataclass
class Package:
    name: str
    version: str
    architecture: str
    depends: str
    summary: str  # the first line of the description
    members: dict[str, Member]
    source: str = ""  # the source package's name and version, "NAME VERSION"
    control: str = ""  # the control file, as the package carries it
    md5sums: bytes | None = None  # its md5sums file, where it has one

    def __str__(self) -> str:
        return f"{self.name} {self.version} {self.architecture}"


def _absolute(name: str) -> str:
    return "/" + name.removeprefix("./").rstrip("/") if name not in (".", "./") else "/"


def read_package(path: Path) -> Package:
    fields = subprocess.run(
        ["dpkg-deb", "--show", "--showformat=${Package}\n${Version}\n${Architecture}\n"
         "${Depends}\n${binary:Summary}\n${source:Package} ${source:Version}\n", str(path)],
        check=True, capture_output=True, text=True).stdout
    name, version, architecture, depends, summary, source = fields.split("\n")[:6]
    content = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(path)], check=True,
                             capture_output=True).stdout
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(path)], check=True,
                             capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(control), mode="r:") as tar:
        meta = {_absolute(info.name): tar.extractfile(info).read()
                for info in tar if info.isfile()}
    members: dict[str, Member] = {}
    with tarfile.open(fileobj=io.BytesIO(content), mode="r:") as tar:
        for info in tar:
            where = _absolute(info.name)
            common = {"path": where, "mode": info.mode, "uid": info.uid, "gid": info.gid}
            if info.isdir():
                members[where] = Member(kind="dir", **common)
            elif info.issym():
                members[where] = Member(kind="symlink", target=info.linkname, **common)
            elif info.islnk():  # a hard link: the same bytes as its first name
                members[where] = dataclasses.replace(members[_absolute(info.linkname)],
                                                     path=where)
            elif info.isfile():
                members[where] = Member(kind="file", data=tar.extractfile(info).read(),
                                        **common)
            else:
                raise ValueError(f"{path.name}: {info.name} is neither file, directory nor link")
    return Package(name, version, architecture, depends, summary, members, source,
                   meta["/control"].decode(), meta.get("/md5sums"))


def fetch(architecture: str, names: list[str], destination: Path,
          mirrors: list[str] | None = None) -> list[Path]:
    """Downloads `names` and everything they depend on, for `architecture`, into
    `destination`; returns the package files."""
    destination.mkdir(parents=True, exist_ok=True)
    if mirrors is None:
        mirrors = [str(HOST_SOURCES)] if HOST_SOURCES.exists() else []
    made = subprocess.run(
        ["mmdebstrap", "--quiet", "--mode=auto", "--variant=extract",
         f"--architectures={architecture}", f"--include={','.join(names)}",
         f"--extract-hook=sync-out /var/cache/apt/archives {destination}",
         SUITE, "/dev/null", *mirrors],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=FETCH_TIMEOUT)
    if made.returncode != 0:
        raise SystemExit(f"mmdebstrap failed ({made.returncode}):\n{made.stdout}{made.stderr}")
    return sorted(destination.glob("*.deb"))


# One alternative of a Depends field: a name, maybe ":any", maybe a version relation.
_CLAUSE = re.compile(
    r"^([a-z0-9][a-z0-9+.-]*)(?::any)?(?:\s*\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?$")


def depends_names(depends: str) -> list[str]:
    """The first package of each alternative of a Depends field."""
    return [_CLAUSE.match(clause.split("|")[0].strip()).group(1)
            for clause in depends.split(",") if clause.strip()]


def unmet_depends(depends: str, packages: dict[str, Package]) -> list[str]:
    """The clauses of a Depends field that no package of `packages` satisfies."""
    unmet = []
    for clause in filter(None, (text.strip() for text in depends.split(","))):
        for alternative in clause.split("|"):
            name, relation, version = _CLAUSE.match(alternative.strip()).groups()
            found = packages.get(name)
            if found and (relation is None or subprocess.run(
                    ["dpkg", "--compare-versions", found.version, relation, version]
            ).returncode == 0):
                break
        else:
            unmet.append(clause)
    return unmet
