"""The image's files, chosen from Debian packages: the program, the shared objects it loads,
the trust store as ca-certificates makes it, the time zones, each package's copyright, the
release files of base-files, and a record of each Debian package for the scanners.

Nothing else: no shell, no package manager, no library the program does not link. Paths are
those of the packages (Debian 12 without merged /usr), owner root, modes as packaged.
"""

from __future__ import annotations

import os
import posixpath
import struct
import subprocess
import tempfile
from pathlib import Path

from debian_archive import Member, Package
from oci import Entry

PROGRAM = "/usr/bin/addrsync"
CONFIG_DIR = "/etc/addrsync"  # the working directory, where .env is mounted
CERTS_DIR = "/etc/ssl/certs"
CA_SOURCE = "/usr/share/ca-certificates"
ZONEINFO = "/usr/share/zoneinfo"
# The zones that count leap seconds, which no system clock does: wrong by half a minute if used.
LEAP_SECOND_ZONES = "/usr/share/zoneinfo/right"
LOCALTIME = "/etc/localtime"
DEFAULT_ZONE = "/usr/share/zoneinfo/Etc/UTC"  # what tzdata links /etc/localtime to by default
# Which Debian release this is, as base-files says: what image scanners read first.
RELEASE_FILES = ["/etc/os-release", "/usr/lib/os-release", "/etc/debian_version"]
# One file per package, as Debian's minimal (distroless) images have them in place of dpkg's
# status database: the package's control file, and its md5sums beside it as NAME.md5sums.
DPKG_RECORDS = "/var/lib/dpkg/status.d"


class Files:
    """The files of a set of packages, by path, and which package each comes from."""

    def __init__(self, packages: list[Package]):
        self.members: dict[str, Member] = {}
        self.owner: dict[str, Package] = {}
        for package in packages:
            for path, member in package.members.items():
                known = self.members.get(path)
                if known and member.kind != "dir" and known != member:
                    raise SystemExit(f"{path} differs in {self.owner[path]} and {package}")
                if not known or member.kind != "dir":
                    self.members[path], self.owner[path] = member, package

    def resolve(self, path: str, taken: set[str] | None = None, hops: int = 40) -> str | None:
        """`path` with every symbolic link on the way followed, or None where it leads nowhere;
        the links passed are added to `taken`."""
        parts = [part for part in path.split("/") if part]
        done = "/"
        while parts:
            here = posixpath.join(done, parts.pop(0))
            member = self.members.get(here)
            if member is None:
                return None
            if member.kind == "symlink":
                if hops == 0:
                    raise SystemExit(f"{path}: too many symbolic links")
                hops -= 1
                if taken is not None:
                    taken.add(here)
                target = posixpath.normpath(posixpath.join(done, member.target))
                parts = [part for part in target.split("/") if part] + parts
                done = "/"
            else:
                done = here
        return done


# --------------------------------------------------------------------------
# The shared objects a program needs, read from its ELF headers.

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB, DT_RPATH, DT_RUNPATH = 0, 1, 5, 15, 29


def elf_needs(data: bytes) -> tuple[str | None, list[str]]:
    """The program interpreter and the DT_NEEDED names of an ELF file."""
    if data[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
        header, dynamic = order + "IIQQQQQQ", order + "qQ"
    else:
        phoff, = struct.unpack_from(order + "I", data, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
        header, dynamic = order + "IIIIIIII", order + "iI"
    segments = []
    for n in range(phnum):
        fields = struct.unpack_from(header, data, phoff + n * phentsize)
        if wide:
            kind, _, offset, vaddr, _, filesz, _, _ = fields
        else:
            kind, offset, vaddr, _, filesz, _, _, _ = fields
        segments.append((kind, offset, vaddr, filesz))

    def cstring(offset: int) -> str:
        return data[offset:data.index(b"\0", offset)].decode()

    def file_offset(address: int) -> int:
        for kind, offset, vaddr, filesz in segments:
            if kind == PT_LOAD and vaddr <= address < vaddr + filesz:
                return address - vaddr + offset
        raise ValueError(f"address {address:#x} is in no loaded segment")

    interpreter = next((cstring(offset) for kind, offset, _, _ in segments
                        if kind == PT_INTERP), None)
    entries = []
    for kind, offset, _, filesz in segments:
        if kind == PT_DYNAMIC:
            size = struct.calcsize(dynamic)
            for at in range(offset, offset + filesz, size):
                tag, value = struct.unpack_from(dynamic, data, at)
                if tag == DT_NULL:
                    break
                entries.append((tag, value))
    if any(tag in (DT_RPATH, DT_RUNPATH) for tag, _ in entries):
        raise ValueError("has a run path: the loader would search outside the system paths")
    strtab = next((value for tag, value in entries if tag == DT_STRTAB), None)
    needed = [cstring(file_offset(strtab) + value) for tag, value in entries
              if tag == DT_NEEDED]
    return interpreter, needed


def library_closure(files: Files, multiarch: str, taken: set[str]) -> None:
    """Adds to `taken` the program, its interpreter and every shared object it loads, directly
    or through another, as the loader finds them without a cache: in its system paths."""
    search = [f"/lib/{multiarch}", f"/usr/lib/{multiarch}", "/lib", "/usr/lib"]
    queue, seen = [PROGRAM], set()
    while queue:
        path = files.resolve(queue.pop(), taken)
        if path in seen:
            continue
        seen.add(path)
        taken.add(path)
        try:
            interpreter, needed = elf_needs(files.members[path].data)
        except ValueError as error:
            raise SystemExit(f"{path}: {error}") from None
        wanted = ([interpreter] if interpreter else []) + [
            next((f"{directory}/{name}" for directory in search
                  if files.resolve(f"{directory}/{name}")), f"(nowhere)/{name}")
            for name in needed]
        for item in wanted:
            if files.resolve(item) is None:
                raise SystemExit(f"{path} needs {posixpath.basename(item)}, which no package "
                                 f"of the set holds in {' '.join(search)}")
        queue += wanted


# --------------------------------------------------------------------------
# /etc/ssl/certs, made by ca-certificates' own update-ca-certificates.

def trust_store(package: Package, work: Path) -> dict[str, Entry]:
    """What ca-certificates puts in /etc/ssl/certs when installed with debconf's defaults:
    every certificate it carries trusted, in the order of /etc/ca-certificates.conf.

    Its postinst writes that file and runs update-ca-certificates, here with --sysroot on a
    tree of the package's files; the links it makes name paths inside that tree, which are
    made the paths they are on an installed system."""
    sysroot = Path(tempfile.mkdtemp(prefix="ca-sysroot-", dir=work)).resolve()
    for path, member in sorted(package.members.items()):
        where = sysroot / path.lstrip("/")
        if member.kind == "dir":
            where.mkdir(parents=True, exist_ok=True)
        elif member.kind == "symlink":
            where.symlink_to(member.target)
        else:
            where.write_bytes(member.data)
            where.chmod(member.mode)
    certificates = sorted(path.removeprefix(CA_SOURCE + "/") for path in package.members
                          if path.startswith(CA_SOURCE + "/") and path.endswith(".crt"))
    # As the postinst writes it on a first installation: sorted, none deselected.
    (sysroot / "etc/ca-certificates.conf").write_text("".join(f"{c}\n" for c in certificates))
    made = subprocess.run(
        ["sh", str(sysroot / "usr/sbin/update-ca-certificates"), "--sysroot", str(sysroot),
         "--hooksdir", ""], capture_output=True, text=True,
        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TMPDIR": str(work)})
    if made.returncode != 0 or made.stderr:  # a warning means a certificate was left out
        raise SystemExit(f"update-ca-certificates failed:\n{made.stdout}{made.stderr}")
    store: dict[str, Entry] = {}
    certs = sysroot / CERTS_DIR.lstrip("/")
    for name in sorted(os.listdir(certs)):
        path = certs / name
        if path.is_symlink():
            target = os.readlink(path)
            if target.startswith(str(sysroot) + "/"):
                target = posixpath.normpath("/" + target.removeprefix(str(sysroot)))
            store[f"{CERTS_DIR}/{name}"] = Entry("symlink", 0o777, target=target)
        else:
            store[f"{CERTS_DIR}/{name}"] = Entry("file", path.stat().st_mode & 0o7777,
                                                 path.read_bytes())
    return store


# --------------------------------------------------------------------------
# The whole tree.

def _entry(member: Member) -> Entry:
    if member.uid != 0 or member.gid != 0:
        raise SystemExit(f"{member.path} is owned by {member.uid}:{member.gid}, not root")
    if member.kind == "symlink":
        return Entry("symlink", 0o777, target=member.target)
    return Entry(member.kind, member.mode & 0o7777, member.data)


def image_tree(packages: list[Package], multiarch: str, work: Path) -> dict[str, Entry]:
    files = Files(packages)
    taken: set[str] = set()
    library_closure(files, multiarch, taken)
    for path, member in files.members.items():
        if path.startswith((ZONEINFO + "/", CA_SOURCE + "/")):
            if member.kind != "dir" and not path.startswith(LEAP_SECOND_ZONES + "/"):
                taken.add(path)
    for path in RELEASE_FILES:
        found = files.resolve(path, taken)
        if found is None:
            raise SystemExit(f"no package of the set holds {path}")
        taken.add(found)
    users = {files.owner[path].name for path in taken}
    for name in sorted(users):
        if files.resolve(f"/usr/share/doc/{name}/copyright", taken) is None:
            raise SystemExit(f"{name} has no /usr/share/doc/{name}/copyright")
        taken.add(files.resolve(f"/usr/share/doc/{name}/copyright"))

    tree = {path: _entry(files.members[path]) for path in taken}
    tree.update(trust_store(next(p for p in packages if p.name == "ca-certificates"), work))
    tree[CONFIG_DIR] = Entry("dir", 0o755)
    tree[LOCALTIME] = Entry("symlink", 0o777, target=DEFAULT_ZONE)
    _add_parents(tree, files)
    return tree


def _add_parents(tree: dict[str, Entry], files: Files) -> None:
    for path in list(tree):
        parent = posixpath.dirname(path)
        while parent != "/" and parent not in tree:
            member = files.members.get(parent)
            tree[parent] = _entry(member) if member and member.kind == "dir" else Entry("dir")
            parent = posixpath.dirname(parent)


def add_dpkg_records(tree: dict[str, Entry], packages: list[Package]) -> None:
    """A record of each of `packages` in DPKG_RECORDS: its control file as it is, and the lines
    of its md5sums (where it has one) that name a file the image holds, so that what the records
    list is there."""
    held = set(tree)
    for package in packages:
        tree[f"{DPKG_RECORDS}/{package.name}"] = Entry("file", 0o644, package.control.encode())
        if package.md5sums is not None:
            lines = [line for line in package.md5sums.splitlines(keepends=True)
                     if "/" + line.rstrip(b"\n").split(b"  ", 1)[1].decode() in held]
            tree[f"{DPKG_RECORDS}/{package.name}.md5sums"] = Entry("file", 0o644,
                                                                   b"".join(lines))
    _add_parents(tree, Files([]))


def packages_used(packages: list[Package], tree: dict[str, Entry]) -> list[Package]:
    """The packages at least one file of the tree comes from."""
    files = Files(packages)
    return sorted({files.owner[path].name: files.owner[path] for path, entry in tree.items()
                   if entry.kind != "dir" and path in files.owner}.values(),
                  key=lambda package: package.name)
