#!/usr/bin/env python3
"""What the container image holds, read from its OCI layout: nothing but the program, the shared
objects it loads, the trust store as Debian's ca-certificates makes it, the time zones, each
package's copyright, Debian's release files and a record of each Debian package; how it runs;
its labels and time stamps.

    test_image_contents.py LAYOUT PACKAGE.deb

The expectations are worked out here on their own, from the package, git and readelf, not
taken from the image builder.
"""

from __future__ import annotations

import collections
import datetime
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from oci_layout import PLATFORMS, Layout  # noqa: E402

SOURCE = Path(__file__).resolve().parent.parent.parent
LAYOUT: Layout
PACKAGE: Path
PROGRAM = "usr/bin/addrsync"
CERTS, CA_SOURCE = "etc/ssl/certs", "usr/share/ca-certificates"
ZONEINFO = "usr/share/zoneinfo"
RECORDS = "var/lib/dpkg/status.d"
RELEASE_FILES = ["etc/os-release", "usr/lib/os-release", "etc/debian_version"]
MULTIARCH = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu",
             "armhf": "arm-linux-gnueabihf"}


def package_field(name: str) -> str:
    return subprocess.run(["dpkg-deb", "--show", f"--showformat=${{{name}}}", str(PACKAGE)],
                          check=True, capture_output=True, text=True).stdout


def git(*args: str) -> str:
    return subprocess.run(["git", "-C", str(SOURCE), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def readelf(data: bytes, *options: str) -> str:
    with tempfile.NamedTemporaryFile() as file:
        file.write(data)
        file.flush()
        return subprocess.run(["readelf", "--wide", *options, file.name], check=True,
                              capture_output=True, text=True).stdout


class Contents(unittest.TestCase):
    maxDiff = None

    def test_runs_as_nobody_in_the_directory_of_env(self):
        architecture = package_field("Architecture")
        self.assertEqual(LAYOUT.descriptor["platform"], PLATFORMS[architecture])
        self.assertEqual({key: LAYOUT.config[key] for key in ("architecture", "os")} | (
            {"variant": LAYOUT.config["variant"]} if "variant" in LAYOUT.config else {}),
            PLATFORMS[architecture])
        runtime = dict(LAYOUT.config["config"])
        runtime.pop("Labels")
        self.assertEqual(runtime, {"User": "65534:65534", "WorkingDir": "/etc/addrsync",
                                   "Entrypoint": ["/usr/bin/addrsync"]})
        self.assertEqual(LAYOUT.members["etc/addrsync"].mode, 0o755)
        self.assertEqual([name for name in LAYOUT.members if name.startswith("etc/addrsync/")],
                         [])

    def test_labels_and_time_stamps_come_from_the_last_commit(self):
        created = datetime.datetime.fromtimestamp(int(git("log", "-1", "--format=%ct")),
                                                  datetime.timezone.utc)
        revision = git("rev-parse", "HEAD") + ("-dirty" if git("status", "--porcelain") else "")
        labels = {
            "org.opencontainers.image.title": "addrsync",
            "org.opencontainers.image.description": package_field("binary:Summary"),
            "org.opencontainers.image.version": package_field("Version"),
            "org.opencontainers.image.revision": revision,
            "org.opencontainers.image.source": "https://github.com/addrsync/addrsync",
            "org.opencontainers.image.licenses": "MIT",
        }
        stamp = created.strftime("%Y-%m-%dT%H:%M:%SZ")
        self.assertEqual(LAYOUT.config["config"]["Labels"], labels)
        self.assertEqual(LAYOUT.manifest["annotations"],
                         labels | {"org.opencontainers.image.created": stamp})
        self.assertEqual(LAYOUT.config["created"], stamp)
        self.assertEqual([entry["created"] for entry in LAYOUT.config["history"]], [stamp])
        self.assertEqual(LAYOUT.descriptor["annotations"],
                         {"org.opencontainers.image.ref.name":
                          f"addrsync:{package_field('Version')}"})
        self.assertEqual(LAYOUT.config["rootfs"],
                         {"type": "layers",
                          "diff_ids": ["sha256:" + hashlib.sha256(LAYOUT.layer_tar).hexdigest()]})
        for member in LAYOUT.members.values():
            self.assertEqual((member.uid, member.gid, member.uname, member.gname, member.mtime),
                             (0, 0, "", "", int(created.timestamp())), member.name)
            self.assertTrue(member.isdir() or member.isfile() or member.issym(), member.name)
            self.assertEqual(member.mode & 0o7000, 0, f"{member.name}: set-id or sticky bit")
        print(f"\nlayer: {len(LAYOUT.layer_tar)} bytes as tar, {len(LAYOUT.layer_gzip)} "
              f"compressed; manifest {LAYOUT.descriptor['digest']}", file=sys.stderr)

    def test_only_the_program_and_the_objects_it_loads_are_programs(self):
        """The interpreter and DT_NEEDED of each object, as readelf reads them, found where the
        loader looks without a cache; every ELF file of the image is one of them."""
        search = [f"lib/{MULTIARCH[package_field('Architecture')]}",
                  f"usr/lib/{MULTIARCH[package_field('Architecture')]}", "lib", "usr/lib"]
        needed, queue = set(), ["/" + PROGRAM]
        while queue:
            path = LAYOUT.resolve(queue.pop())
            self.assertIsNotNone(path)
            if path in needed:
                continue
            needed.add(path)
            data = LAYOUT.data[path.lstrip("/")]
            headers = readelf(data, "--program-headers", "--dynamic")
            self.assertNotRegex(headers, r"\((RPATH|RUNPATH)\)", path)
            queue += re.findall(r"Requesting program interpreter: (\S+)\]", headers)
            for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", headers):
                found = [f"/{directory}/{name}" for directory in search
                         if LAYOUT.resolve(f"/{directory}/{name}")]
                self.assertNotEqual(found, [], f"{path} needs {name}, which is not there")
                queue.append(found[0])
        programs = {"/" + name for name, data in LAYOUT.data.items()
                    if data.startswith(b"\x7fELF")}
        self.assertEqual(programs, needed)
        self.assertEqual(sorted(name for name in LAYOUT.members
                                if re.match(r"(usr/)?s?bin/.", name)), [PROGRAM])
        print(f"\n{len(needed)} ELF files: {' '.join(sorted(needed))}", file=sys.stderr)

    def test_everything_else_is_certificates_zones_and_copyrights(self):
        programs = {"/" + name for name, data in LAYOUT.data.items()
                    if data.startswith(b"\x7fELF")}
        kinds = collections.Counter()
        for name, member in LAYOUT.members.items():
            if member.isdir() or LAYOUT.resolve("/" + name) in programs:
                continue  # the program and its libraries, by their names and their sonames
            if name.startswith((f"{CERTS}/", f"{CA_SOURCE}/")):
                kinds["certificates"] += 1
            elif name.startswith(f"{ZONEINFO}/") or name == "etc/localtime":
                kinds["time zones"] += 1
            elif re.fullmatch(r"usr/share/doc/[^/]+(/copyright)?", name):
                kinds["copyrights"] += 1
            elif name in RELEASE_FILES:
                kinds["release files"] += 1
            elif name.startswith(f"{RECORDS}/"):
                kinds["package records"] += 1
            else:
                kinds[name] += 1
        self.assertEqual(sorted(kinds), ["certificates", "copyrights", "package records",
                                         "release files", "time zones"], kinds)
        for name, member in LAYOUT.members.items():
            if member.issym():
                self.assertIsNotNone(LAYOUT.resolve("/" + name), f"{name} leads nowhere")
        self.assertEqual(LAYOUT.resolve("/etc/localtime"), "/usr/share/zoneinfo/Etc/UTC")
        for zone in ("Etc/UTC", "Asia/Kolkata", "America/New_York", "Europe/Berlin"):
            self.assertTrue(LAYOUT.data[LAYOUT.resolve(f"/{ZONEINFO}/{zone}")[1:]]
                            .startswith(b"TZif"), zone)
        self.assertEqual([name for name in LAYOUT.members if name.startswith(f"{ZONEINFO}/right")],
                         [], "the zones that count leap seconds")

    def test_release_files_name_debian_12(self):
        """What scanners read first to know the distribution: base-files' os-release (at both
        of its paths) and debian_version."""
        self.assertEqual(LAYOUT.resolve("/etc/os-release"), "/usr/lib/os-release")
        release = dict(re.findall(r'^([A-Z_]+)="?([^"\n]*)"?$',
                                  LAYOUT.data["usr/lib/os-release"].decode(), re.M))
        self.assertEqual((release["ID"], release["VERSION_ID"], release["VERSION_CODENAME"]),
                         ("debian", "12", "bookworm"))
        self.assertRegex(LAYOUT.data["etc/debian_version"].decode(), r"^12\.\d+\n$")

    def test_each_file_of_a_debian_package_is_in_its_record(self):
        """Every file of the image that a Debian package put there is named, with its MD5, in
        that package's md5sums record, and every line of a record names a file that is there;
        what the builder made itself (the trust store's links and bundle, /etc/localtime, the
        records), the configuration files under /etc (which dpkg lists apart, as conffiles)
        and addrsync's own files are in none."""
        listed = {}
        for name, data in LAYOUT.data.items():
            if name.startswith(f"{RECORDS}/") and name.endswith(".md5sums"):
                for line in data.decode().splitlines():
                    digest, path = line.split("  ", 1)
                    self.assertNotIn(path, listed, f"{path} in two records")
                    listed[path] = (digest, name)
        for path, (digest, record) in listed.items():
            with self.subTest(path):
                self.assertIn(path, LAYOUT.data, f"{record} names a file not there")
                self.assertEqual(hashlib.md5(LAYOUT.data[path]).hexdigest(), digest, record)
        own = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(PACKAGE)], check=True,
                             capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(own)) as tar:
            addrsync = {info.name.removeprefix("./") for info in tar if info.isfile()}
        made = {name for name in LAYOUT.data if name.startswith(("etc/", f"{RECORDS}/"))}
        self.assertEqual(sorted(set(LAYOUT.data) - made - addrsync), sorted(listed))
        self.assertEqual(sorted(set(listed) & addrsync), [])
        self.assertNotIn(f"{RECORDS}/addrsync", LAYOUT.data)

    def test_trust_store_is_as_ca_certificates_makes_it(self):
        """update-ca-certificates after a first installation with debconf's defaults: every
        certificate trusted, linked by a name of its own and by its subject hash, and all of
        them in the bundle in the order of their paths."""
        certificates = sorted(name.removeprefix(CA_SOURCE + "/") for name in LAYOUT.data
                              if name.startswith(CA_SOURCE + "/") and name.endswith(".crt"))
        self.assertGreater(len(certificates), 100)
        expected = {}
        bundle = b""
        by_hash = collections.defaultdict(set)
        for certificate in certificates:
            content = LAYOUT.data[f"{CA_SOURCE}/{certificate}"]
            bundle += content if content.endswith(b"\n") else content + b"\n"
            stem = os.path.basename(certificate).removesuffix(".crt")
            pem = re.sub(r"[ ,]", "_", re.sub(r"[()]", "=", stem)) + ".pem"
            expected[pem] = f"/{CA_SOURCE}/{certificate}"
            subject_hash = subprocess.run(
                ["openssl", "x509", "-noout", "-subject_hash"], input=content, check=True,
                capture_output=True).stdout.decode().strip()
            by_hash[subject_hash].add(pem)
        links = {name.removeprefix(CERTS + "/"): member.linkname
                 for name, member in LAYOUT.members.items()
                 if name.startswith(CERTS + "/") and member.issym()}
        self.assertEqual({name: target for name, target in links.items()
                          if name.endswith(".pem")}, expected)
        hashed = collections.defaultdict(set)
        for name, target in links.items():
            if not name.endswith(".pem"):
                hashed[name.rsplit(".", 1)[0]].add((name, target))
        self.assertEqual({key: {target for _, target in value} for key, value in hashed.items()},
                         dict(by_hash))
        for key, value in hashed.items():
            self.assertEqual(sorted(name for name, _ in value),
                             [f"{key}.{n}" for n in range(len(value))])
        files = {name for name in LAYOUT.data if name.startswith(CERTS + "/")}
        self.assertEqual(files, {f"{CERTS}/ca-certificates.crt"})
        self.assertEqual(LAYOUT.data[f"{CERTS}/ca-certificates.crt"], bundle)
        self.assertEqual(LAYOUT.members[f"{CERTS}/ca-certificates.crt"].mode, 0o644)


if __name__ == "__main__":
    LAYOUT, PACKAGE = Layout(Path(sys.argv[1])), Path(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
