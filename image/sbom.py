"""The image's software bill of materials: CycloneDX 1.5 JSON, with the image's operating system
(Debian, as base-files names it) and one component for each Debian package whose files are in
the image, with its version, architecture, source package and licences as an SPDX expression,
read from the packages themselves (their control data and machine-readable copyright files).
addrsync's own package is not one of Debian's: its component has a generic package URL."""

from __future__ import annotations

import datetime
import json
import posixpath
import re
import urllib.parse
import uuid

from debian_archive import Package, SUITE

DEBIAN_RELEASE = "12"  # the purl's distro qualifier: debian-12
NOASSERTION = "NOASSERTION"  # a copyright file that names no licence in a machine-readable form

# Debian's short licence names (the copyright format's, and some packages' own spellings) whose
# SPDX identifier is not the name itself. The GNU licences follow a rule (spdx_term); a name
# found nowhere here stays the package's own, as a LicenseRef.
SPDX_NAMES = {
    "apache-2": "Apache-2.0", "apache-2.0": "Apache-2.0",
    "artistic": "Artistic-1.0", "artistic-1.0": "Artistic-1.0", "artistic-2.0": "Artistic-2.0",
    "beerware": "Beerware",
    "bsd-2-clause": "BSD-2-Clause", "bsd-3-clause": "BSD-3-Clause", "bsd3": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause", "bsd-4-clause-uc": "BSD-4-Clause-UC",
    "cc0-1.0": "CC0-1.0", "curl": "curl", "expat": "MIT", "mit": "MIT",
    "fsfullr": "FSFULLR", "isc": "ISC", "latex2e": "Latex2e", "mit-cmu": "MIT-CMU",
    "mpl-1.1": "MPL-1.1", "mpl-2.0": "MPL-2.0",
    "oldap-2.8": "OLDAP-2.8", "openldap-2.8": "OLDAP-2.8",
    "openssl": "OpenSSL", "rsa-md": "RSA-MD", "x11": "X11", "zlib": "Zlib",
}
# The exceptions SPDX lists, by Debian's words before " exception" (and the GNU licence's
# version where SPDX has one per version).
SPDX_EXCEPTIONS = {
    ("autoconf", "2"): "Autoconf-exception-2.0", ("autoconf", "3"): "Autoconf-exception-3.0",
    ("bison", None): "Bison-exception-2.2", ("libtool", None): "Libtool-exception",
    ("texinfo", None): "Texinfo-exception",
}
_GNU = re.compile(r"^(A?GPL|LGPL|GFDL)(?:-(\d+(?:\.\d+)?))?(\+)?$", re.I)


def _licence_ref(text: str) -> str:
    """A licence SPDX does not list, by its name in the copyright file ("+" as "-plus")."""
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.]+", "-", text.replace("+", "-plus-")).strip("-")


def spdx_term(term: str) -> str:
    """One licence of a copyright file's License field ("GPL-2+", "Expat", "GPL-2+ with
    Libtool exception") as SPDX writes it."""
    name, exception = (re.split(r"\s+with\s+", term.strip(), maxsplit=1, flags=re.I) + [""])[:2]
    gnu = _GNU.match(name)
    if gnu:
        family, version, later = gnu.group(1).upper(), gnu.group(2), gnu.group(3)
        if version is None:  # no version named: any version may be chosen
            version, later = {"LGPL": "2", "GFDL": "1.1"}.get(family, "1"), "+"
        spdx = f"{family}-{version if '.' in version else version + '.0'}-" + (
            "or-later" if later else "only")
    else:
        spdx = SPDX_NAMES.get(name.lower())
    if spdx is None:
        return _licence_ref(term)
    if not exception:
        return spdx
    words = exception.lower().removesuffix(" exception").strip()
    listed = SPDX_EXCEPTIONS.get((words, gnu.group(2).split(".")[0] if gnu and gnu.group(2)
                                  else None)) or SPDX_EXCEPTIONS.get((words, None))
    return f"{spdx} WITH {listed}" if listed else _licence_ref(term)


def spdx_expression(field: str) -> str:
    """A License field's first line ("GPL-2+ or Artistic-2.0, and BSD-3-clause") as an SPDX
    expression. As in SPDX, "and" binds more tightly than "or"; a comma ends a group."""
    groups = []
    for group in re.split(r"\s*,\s*", field.strip()):
        connective = re.match(r"(and|or)\s+", group, re.I)
        group = group[connective.end():] if connective else group
        parts = re.split(r"\s+(and|or)\s+", group, flags=re.I)
        text = " ".join(spdx_term(part) if n % 2 == 0 else part.upper()
                        for n, part in enumerate(parts))
        groups.append(((connective.group(1).upper() if connective else "AND"), text))
    def grouped(text: str) -> str:
        return f"({text})" if " " in text else text

    expression = groups[0][1]
    for connective, text in groups[1:]:
        expression = f"{grouped(expression)} {connective} {grouped(text)}"
    return expression


def copyright_text(package: Package, everyone: dict[str, Package]) -> str:
    """The package's /usr/share/doc/NAME/copyright, following a link to another package's."""
    path = f"/usr/share/doc/{package.name}/copyright"
    member = None
    for _ in range(8):
        member = next((each.members[path] for each in everyone.values() if path in each.members),
                      None)
        if member is None or member.kind != "symlink":
            break
        path = posixpath.normpath(posixpath.join(posixpath.dirname(path), member.target))
    return member.data.decode("utf-8", "replace") if member and member.kind == "file" else ""


def licence_expression(text: str) -> str:
    """The SPDX expression of a machine-readable copyright file: the licences of all its Files
    paragraphs, each once, joined by AND; NOASSERTION for a file in free text."""
    if not re.match(r"Format:\s*\S", text):
        return NOASSERTION
    found: list[str] = []
    for paragraph in re.split(r"\n[ \t]*\n", text):
        if not re.search(r"^Files:", paragraph, re.M):
            continue  # the header, or a licence's text
        field = re.search(r"^License:[ \t]*(\S[^\n]*)$", paragraph, re.M)
        if field and spdx_expression(field.group(1)) not in found:
            found.append(spdx_expression(field.group(1)))
    if not found:
        return NOASSERTION
    if len(found) == 1:
        return found[0]
    return " AND ".join(f"({each})" if " " in each else each for each in found)


def purl(package: Package, program: str) -> str:
    """The package URL: Debian's packages under pkg:deb/debian, their epoch in the version as
    the deb type writes it (1:1.2.13), other characters percent-encoded; addrsync's own as a
    generic package."""
    version = urllib.parse.quote(package.version, safe=":")
    if package.name == program:
        return f"pkg:generic/{package.name}@{version}"
    source = package.source.split(" ")[0]
    upstream = f"&upstream={urllib.parse.quote(source)}" if source and source != package.name \
        else ""
    return (f"pkg:deb/debian/{package.name}@{version}?arch={package.architecture}"
            f"&distro=debian-{DEBIAN_RELEASE}{upstream}")


def component(package: Package, everyone: dict[str, Package], program: str) -> dict:
    source_name, _, source_version = package.source.partition(" ")
    return {
        "type": "application" if package.name == program else "library",
        "bom-ref": purl(package, program),
        "name": package.name,
        "version": package.version,
        "description": package.summary,
        "licenses": [{"expression": licence_expression(copyright_text(package, everyone))}],
        "purl": purl(package, program),
        "properties": [
            {"name": "debian:architecture", "value": package.architecture},
            {"name": "debian:source", "value": source_name},
            {"name": "debian:source-version", "value": source_version},
            {"name": "debian:suite", "value": SUITE},
        ],
    }


def operating_system(everyone: dict[str, Package]) -> dict:
    """Debian, as base-files' os-release and debian_version name it."""
    files = everyone["base-files"].members
    fields = dict(re.findall(r'^([A-Z_]+)="?([^"\n]*)"?$',
                             files["/usr/lib/os-release"].data.decode(), re.M))
    version = files["/etc/debian_version"].data.decode().strip()
    return {
        "type": "operating-system",
        "bom-ref": f"os:{fields['ID']}@{version}",
        "name": fields["ID"],
        "version": version,
        "description": fields["PRETTY_NAME"],
        "properties": [{"name": "os-release:VERSION_ID", "value": fields["VERSION_ID"]},
                       {"name": "os-release:VERSION_CODENAME",
                        "value": fields["VERSION_CODENAME"]}],
    }


def cyclonedx(image: str, version: str, architecture: str, manifest_digest: str,
              packages: list[Package], program: str, created: int) -> bytes:
    """The SBOM of the image `image`:`version` for `architecture`, whose manifest has
    `manifest_digest`; its serial number follows from its content, so one image gives one
    file."""
    everyone = {package.name: package for package in packages}
    components = [component(package, everyone, program) for package in packages]
    system = operating_system(everyone)
    debian = [each["bom-ref"] for each in components if each["name"] != program]
    own = [each["bom-ref"] for each in components if each["name"] == program]
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": datetime.datetime.fromtimestamp(created, datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": "image/build.py"}]},
            "component": {
                "type": "container",
                "bom-ref": manifest_digest,
                "name": image,
                "version": version,
                "hashes": [{"alg": "SHA-256",
                            "content": manifest_digest.removeprefix("sha256:")}],
                "properties": [{"name": "oci:architecture", "value": architecture}],
            },
        },
        "components": [system, *components],
        # The image holds addrsync and Debian; Debian's packages are those of Debian.
        "dependencies": [{"ref": manifest_digest, "dependsOn": [system["bom-ref"], *own]},
                         {"ref": system["bom-ref"], "dependsOn": debian}],
    }
    body = json.dumps(document, indent=2, sort_keys=True)
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, body)}"
    return (json.dumps(document, indent=2, sort_keys=True) + "\n").encode()
