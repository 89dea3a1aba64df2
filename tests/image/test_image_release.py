#!/usr/bin/env python3
"""What `make image` writes beside the OCI archive, checked as a user would check it: the
CycloneDX SBOM against the format's published schema and against the image's own files,
SHA256SUMS with sha256sum, the archive for `docker load`, and signing the image.

    test_image_release.py --out OUT --layout LAYOUT --node NODE_DIR [unittest args]
"""

from __future__ import annotations

import argparse
import copy
import json
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import podman_env  # noqa: E402
from oci_layout import Layout  # noqa: E402

OUT: Path
LAYOUT: Layout
NODE_DIR: Path
# Debian packages whose source package and licence are known here, apart from the builder.
KNOWN = {  # binary package: (source package, one licence of its copyright file, as SPDX's)
    "addrsync": ("addrsync", "MIT"),
    "libssl3": ("openssl", "Apache-2.0"),
    "libcurl4": ("curl", "curl"),
    "zlib1g": ("zlib", "Zlib"),
    "tzdata": ("tzdata", "LicenseRef-public-domain"),
    "ca-certificates": ("ca-certificates", "MPL-2.0"),
    "libgmp10": ("gmp", "LGPL-3.0-or-later"),
    "libc6": ("glibc", "NOASSERTION"),  # its copyright file is free text
}
RECORDS = "var/lib/dpkg/status.d"


def stem() -> str:
    return LAYOUT.path.name.removesuffix(".oci")


def schema_check(*files: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["node", str(HERE / "cyclonedx_schema.mjs"), str(NODE_DIR),
                           *map(str, files)], capture_output=True, text=True, timeout=60)


def properties(component: dict) -> dict[str, str]:
    return {each["name"]: each["value"] for each in component.get("properties", [])}


def spdx_identifiers() -> set[str]:
    """The licence and exception identifiers of the SPDX list CycloneDX's schema carries."""
    schema = (NODE_DIR / "node_modules/@cyclonedx/cyclonedx-library/res/schema/"
              "spdx.SNAPSHOT.schema.json")
    return set(json.loads(schema.read_text())["enum"])


def expression_terms(expression: str) -> tuple[list[str], list[str]]:
    """The licences and the exceptions of an SPDX expression; AssertionError when it is not
    one (operators in capitals, balanced parentheses, an exception only after a licence)."""
    tokens = re.findall(r"\(|\)|[^\s()]+", expression)
    identifier = re.compile(r"(?!(AND|OR|WITH)$)[A-Za-z0-9.+-]+")
    licences, exceptions, depth, expect_term, n = [], [], 0, True, 0
    while n < len(tokens):
        token = tokens[n]
        if expect_term and token == "(":
            depth += 1
        elif expect_term and identifier.fullmatch(token):
            licences.append(token)
            expect_term = False
        elif not expect_term and token == ")" and depth > 0:
            depth -= 1
        elif not expect_term and token in ("AND", "OR"):
            expect_term = True
        elif (not expect_term and token == "WITH" and tokens[n - 1] != ")"
              and n + 1 < len(tokens) and identifier.fullmatch(tokens[n + 1])):
            exceptions.append(tokens[n + 1])
            n += 1
        else:
            raise AssertionError(f"{expression!r}: {token!r} at token {n}")
        n += 1
    if expect_term or depth:
        raise AssertionError(f"{expression!r} ends early")
    return licences, exceptions


def record_fields(text: str) -> dict[str, str]:
    """A control paragraph's fields, continuation lines joined."""
    fields: dict[str, str] = {}
    for line in text.splitlines():
        if line.startswith((" ", "\t")):
            fields[name] += "\n" + line
        else:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


class Sbom(unittest.TestCase):
    def setUp(self):
        self.path = OUT / f"{stem()}.cdx.json"
        self.sbom = json.loads(self.path.read_text())

    def test_valid_against_the_cyclonedx_schema(self):
        checked = schema_check(self.path)
        self.assertEqual((checked.returncode, checked.stdout), (0, f"valid {self.path}\n"),
                         checked.stderr)
        self.assertEqual(self.sbom["specVersion"], "1.5")

    def test_the_schema_check_finds_a_fault(self):
        cases = [  # (fault, what the schema's error names)
            (lambda d: d.update(specVersion=1.5), "specVersion"),
            (lambda d: d["components"][1]["licenses"][0].update(license={}), "licenses"),
            (lambda d: d["components"][1].update(type="package"), "components/1/type"),
        ]
        for change, where in cases:
            broken = copy.deepcopy(self.sbom)
            change(broken)
            with self.subTest(where), tempfile.NamedTemporaryFile("w", suffix=".json") as file:
                json.dump(broken, file)
                file.flush()
                checked = schema_check(Path(file.name))
                self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
                self.assertIn(where, checked.stdout)

    def test_lists_every_debian_package_in_the_image(self):
        """One component per package whose copyright the image holds (each package of the
        image brings its /usr/share/doc/NAME, a link to another package's for some), with the
        version and architecture of the .packages list."""
        in_image = {match.group(1) for name in LAYOUT.members
                    if (match := re.fullmatch(r"usr/share/doc/([^/]+)", name))
                    and LAYOUT.resolve(f"/{name}/copyright")}
        components = {each["name"]: each for each in self.sbom["components"]
                      if each["type"] != "operating-system"}
        self.assertEqual(sorted(components), sorted(in_image))
        listed = [line.split(" ") for line in
                  (OUT / f"{stem()}.packages").read_text().splitlines()]
        self.assertEqual(sorted((each["name"], each["version"],
                                 properties(each)["debian:architecture"])
                                for each in components.values()),
                         sorted(tuple(line) for line in listed))
        for name, (source, licence) in KNOWN.items():
            with self.subTest(name):
                self.assertEqual(properties(components[name])["debian:source"], source)
                (expression,) = components[name]["licenses"]
                self.assertIn(licence, expression_terms(expression["expression"])[0]
                              if licence != "NOASSERTION" else [expression["expression"]])

    def test_licences_are_spdx_expressions_of_the_copyright_files(self):
        """Each package's licences, one SPDX expression: of SPDX's identifiers and
        LicenseRef-s, NOASSERTION exactly where the image's copyright file of the package is
        not in the machine-readable format, never a pointer to that file."""
        listed = spdx_identifiers()
        for component in self.sbom["components"]:
            if component["type"] == "operating-system":
                continue
            with self.subTest(component["name"]):
                (entry,) = component["licenses"]
                self.assertEqual(list(entry), ["expression"])
                path = LAYOUT.resolve(f"/usr/share/doc/{component['name']}/copyright")
                text = LAYOUT.data[path.lstrip("/")].decode("utf-8", "replace")
                if not text.startswith("Format:"):
                    self.assertEqual(entry["expression"], "NOASSERTION")
                    continue
                licences, exceptions = expression_terms(entry["expression"])
                for term in licences + exceptions:
                    self.assertTrue(term in listed or re.fullmatch(
                        r"LicenseRef-[A-Za-z0-9.-]+", term), f"{term} in {entry['expression']}")
                for term in exceptions:
                    self.assertIn(term, listed)

    def test_expression_check_finds_a_fault(self):
        for broken in ["GPL-2+", "MIT and Zlib", "(MIT", "MIT AND", "MIT WITH",
                       "see /usr/share/doc/libc6/copyright"]:
            with self.subTest(broken):
                with self.assertRaises(AssertionError):
                    licences, _ = expression_terms(broken)
                    self.assertTrue(set(licences) <= spdx_identifiers(), licences)

    def test_package_urls_are_canonical_and_addrsync_not_debian(self):
        for component in self.sbom["components"]:
            if component["type"] == "operating-system":
                continue
            name, version = component["name"], component["version"]
            arch = properties(component)["debian:architecture"]
            with self.subTest(name):
                if name == "addrsync":
                    self.assertEqual(component["purl"], f"pkg:generic/addrsync@{version}")
                    continue
                # The deb type's own form: the epoch stays in the version (2:6.2.1), "+" is
                # percent-encoded; the qualifiers in the order of their names.
                spelled = version.replace("+", "%2B")
                self.assertTrue(component["purl"].startswith(
                    f"pkg:deb/debian/{name}@{spelled}?arch={arch}&distro=debian-12"),
                    component["purl"])
                self.assertNotIn("%3A", component["purl"])
                qualifiers = [item.split("=")[0]
                              for item in component["purl"].split("?")[1].split("&")]
                self.assertEqual(qualifiers, sorted(qualifiers))
                self.assertEqual(component["bom-ref"], component["purl"])

    def test_debian_is_the_operating_system_of_its_packages(self):
        """One operating-system component, Debian at base-files' version in the image, on
        which every Debian package depends in the graph, and the image on it and addrsync."""
        (system,) = [each for each in self.sbom["components"]
                     if each["type"] == "operating-system"]
        self.assertEqual((system["name"], system["version"]),
                         ("debian", LAYOUT.data["etc/debian_version"].decode().strip()))
        graph = {each["ref"]: each["dependsOn"] for each in self.sbom["dependencies"]}
        debian = {each["bom-ref"] for each in self.sbom["components"]
                  if each.get("purl", "").startswith("pkg:deb/debian/")}
        self.assertEqual(len(debian), len(self.sbom["components"]) - 2)
        self.assertEqual(set(graph[system["bom-ref"]]), debian)
        self.assertEqual(set(graph[LAYOUT.descriptor["digest"]]),
                         {system["bom-ref"],
                          f"pkg:generic/addrsync@{self.sbom['metadata']['component']['version']}"})

    def test_dpkg_records_agree_with_the_sbom(self):
        """What a scanner reads from the image, var/lib/dpkg/status.d/NAME, names the same
        Debian packages at the same versions, architectures and sources as the SBOM."""
        records = {}
        for name, data in LAYOUT.data.items():
            if name.startswith(f"{RECORDS}/") and not name.endswith(".md5sums"):
                fields = record_fields(data.decode())
                self.assertEqual(name, f"{RECORDS}/{fields['Package']}")
                source, _, version = fields.get("Source", fields["Package"]).partition(" ")
                records[fields["Package"]] = (
                    fields["Version"], fields["Architecture"], source,
                    version.strip("()") or fields["Version"])
        in_sbom = {each["name"]: (each["version"], properties(each)["debian:architecture"],
                                  properties(each)["debian:source"],
                                  properties(each)["debian:source-version"])
                   for each in self.sbom["components"]
                   if each.get("purl", "").startswith("pkg:deb/debian/")}
        self.assertEqual(records, in_sbom)
        self.assertIn("libcurl4", records)

    def test_names_the_image_it_describes(self):
        described = self.sbom["metadata"]["component"]
        self.assertEqual((described["type"], described["bom-ref"]),
                         ("container", LAYOUT.descriptor["digest"]))


class Release(unittest.TestCase):
    def test_sha256sums_cover_every_file(self):
        sums = (OUT / "SHA256SUMS").read_text().splitlines()
        named = sorted(line.split("  ", 1)[1] for line in sums)
        self.assertTrue([name for name in named if name.endswith(".buildinfo")], named)
        self.assertEqual(named, sorted(path.name for path in OUT.iterdir()
                                       if path.is_file() and path.name != "SHA256SUMS"))
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=OUT,
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_amd64_image_at_most_10_mb_compressed(self):
        """What a pull of the amd64 image fetches: its manifest, config and layer. Debian's
        updates grow it a little at a time; the bound stays, and when an update crosses it
        this fails, naming the packages, so that someone decides: trim the image, or raise
        the bound on purpose (here and in doc/containers.md)."""
        if LAYOUT.config["architecture"] != "amd64":
            self.skipTest("the 10 MB bound is the amd64 image's")
        size = LAYOUT.descriptor["size"] + sum(
            each["size"] for each in [LAYOUT.manifest["config"], *LAYOUT.manifest["layers"]])
        print(f"\namd64 image: {size} bytes to pull", file=sys.stderr)
        self.assertLessEqual(size, 10_000_000, "the amd64 image grew past 10 MB with these "
                             "packages: " + (OUT / f"{stem()}.packages").read_text())

    def test_docker_archive_holds_the_same_image(self):
        """The archive `docker load` reads: the image's config byte for byte, its layer as
        the uncompressed tar of the OCI layer, tagged addrsync:VERSION."""
        version = LAYOUT.config["config"]["Labels"]["org.opencontainers.image.version"]
        with tarfile.open(OUT / f"{stem()}.docker.tar") as archive:
            (entry,) = json.loads(archive.extractfile("manifest.json").read())
            self.assertEqual(entry["RepoTags"], [f"docker.io/library/addrsync:{version}"])
            config = archive.extractfile(entry["Config"]).read()
            self.assertEqual(config, LAYOUT.blob(LAYOUT.manifest["config"]["digest"]))
            (layer,) = entry["Layers"]
            self.assertEqual(archive.extractfile(layer).read(), LAYOUT.layer_tar)


class Index(unittest.TestCase):
    """The image index of `make image ARCH=all`, here of this one image: the SBOM attached as
    an artifact about the image, which skopeo copies along under the same digests."""

    def test_sbom_attached_and_kept_by_skopeo(self):
        _, version, arch = stem().split("_")
        with tempfile.TemporaryDirectory(prefix="addrsync-index-") as scratch:
            work = Path(scratch)
            for path in OUT.glob(f"{stem()}.*"):
                (shutil.copytree if path.is_dir() else shutil.copyfile)(path, work / path.name)
            joined = subprocess.run([sys.executable, str(HERE.parent.parent / "image/build.py"),
                                     "--index", "--out", str(work), arch],
                                    capture_output=True, text=True, timeout=300)
            self.assertEqual(joined.returncode, 0, joined.stdout + joined.stderr)
            printed = re.search(r": index (sha256:[0-9a-f]{64}) of", joined.stdout).group(1)
            archive = work / f"addrsync_{version}.oci.tar"
            # skopeo keeps a cache of what it copies in /var/lib/containers: shadowed here.
            copied = subprocess.run(podman_env.shadowed(
                ["skopeo", "copy", "--quiet", "--all", "--preserve-digests",
                 f"oci-archive:{archive}", f"oci:{work / 'copy'}:copy"]),
                capture_output=True, text=True, timeout=300)
            self.assertEqual(copied.returncode, 0, copied.stderr)
            copy = work / "copy"

            def blob(digest: str) -> bytes:
                return (copy / "blobs" / "sha256" / digest.removeprefix("sha256:")).read_bytes()

            (top,) = json.loads((copy / "index.json").read_bytes())["manifests"]
            self.assertEqual(top["digest"], printed)
            image, attached = json.loads(blob(printed))["manifests"]
            self.assertEqual((image["digest"], "platform" in attached),
                             (LAYOUT.descriptor["digest"], False))
            artifact = json.loads(blob(attached["digest"]))
            self.assertEqual((artifact["artifactType"], artifact["subject"]["digest"]),
                             ("application/vnd.cyclonedx+json", image["digest"]))
            (document,) = artifact["layers"]
            self.assertEqual(blob(document["digest"]), (OUT / f"{stem()}.cdx.json").read_bytes())


class Signing(unittest.TestCase):
    """doc/containers.md's signing and verification, with a throw-away key in a GNUPGHOME of the
    test's own: skopeo signs the image's manifest for the name it is published under, and
    standalone-verify accepts that signature for that manifest, key and name only."""

    IDENTITY = "registry.example.org/addrsync:1.0.0"

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="gnupg-", dir="/tmp"))
        self.home.chmod(0o700)
        self.env = {"GNUPGHOME": str(self.home), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG": "C.UTF-8"}
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.home)])
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=self.env,
                        capture_output=True)
        made = self.run_tool("gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                             "addrsync test <test@example.invalid>", "ed25519", "sign", "1d")
        self.assertEqual(made.returncode, 0, made.stderr)
        listed = self.run_tool("gpg", "--list-keys", "--with-colons").stdout
        self.key = re.search(r"^fpr:+([0-9A-F]{40}):", listed, re.M).group(1)

    def run_tool(self, *command: str) -> subprocess.CompletedProcess:
        return subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=120)

    def test_signed_image_verifies_for_its_name_and_key_only(self):
        signed = self.home / "signed"
        copied = self.run_tool(*podman_env.shadowed(
            ["skopeo", "copy", "--quiet", "--sign-by", self.key, "--sign-identity",
             self.IDENTITY, f"oci-archive:{OUT / (stem() + '.oci.tar')}", f"dir:{signed}"]))
        self.assertEqual(copied.returncode, 0, copied.stderr)
        manifest, signature = signed / "manifest.json", signed / "signature-1"

        def verify(name: str = self.IDENTITY, key: str = self.key) -> subprocess.CompletedProcess:
            return self.run_tool("skopeo", "standalone-verify", str(manifest), name, key,
                                 str(signature))

        verified = verify()
        self.assertEqual((verified.returncode, verified.stdout),
                         (0, f"Signature verified, digest {LAYOUT.descriptor['digest']}\n"),
                         verified.stderr)
        for case, result in (("another name", verify(name=self.IDENTITY + "1")),
                             ("another key", verify(key="0" * 40))):
            with self.subTest(case):
                self.assertNotEqual(result.returncode, 0, result.stdout)
        manifest.write_bytes(manifest.read_bytes().replace(b'"schemaVersion"', b'"schemaVersion" '))
        with self.subTest("another manifest"):
            self.assertNotEqual(verify().returncode, 0)


    def test_sha256sums_signature_checks_with_gpg(self):
        """doc/containers.md's detached signature of SHA256SUMS: gpg --verify takes it for
        that file and that key, not for a changed file."""
        sums = self.home / "SHA256SUMS"
        shutil.copyfile(OUT / "SHA256SUMS", sums)
        signed = self.run_tool("gpg", "--batch", "--local-user", self.key, "--armor",
                               "--detach-sign", str(sums))
        self.assertEqual(signed.returncode, 0, signed.stderr)
        verified = self.run_tool("gpg", "--verify", f"{sums}.asc", str(sums))
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(f"using EDDSA key {self.key}", verified.stderr)
        sums.write_text(sums.read_text().replace("  ", "  ./", 1))
        self.assertNotEqual(self.run_tool("gpg", "--verify", f"{sums}.asc", str(sums)).returncode,
                            0)


def main() -> int:
    global OUT, LAYOUT, NODE_DIR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--layout", type=Path, required=True)
    parser.add_argument("--node", type=Path, required=True)
    args, rest = parser.parse_known_args()
    OUT, LAYOUT, NODE_DIR = args.out, Layout(args.layout), args.node
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
