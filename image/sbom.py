"""The image's software bill of materials: CycloneDX 1.5 JSON, one component for each Debian
package whose files are in the image, with its version, architecture, source package and
licences, read from the packages themselves (their control data and copyright files)."""

from __future__ import annotations

import datetime
import json
import posixpath
import re
import uuid

from debian_archive import Package, SUITE

DEBIAN_RELEASE = "12"  # the purl's distro qualifier: debian-12


def licences(package: Package, everyone: dict[str, Package]) -> list[str]:
    """The licence names of the package's machine-readable copyright file (its License:
    fields, in order, each once); empty when the file is free text."""
    path = f"/usr/share/doc/{package.name}/copyright"
    for _ in range(8):  # a copyright file may be a link to another package's
        member = next((each.members[path] for each in everyone.values() if path in each.members),
                      None)
        if member is None or member.kind != "symlink":
            break
        path = posixpath.normpath(posixpath.join(posixpath.dirname(path), member.target))
    text = member.data.decode("utf-8", "replace") if member and member.kind == "file" else ""
    if not text.startswith("Format:"):
        return []
    names = []
    for value in re.findall(r"^License:[ \t]*(\S[^\n]*)$", text, re.M):
        if value.strip() not in names:
            names.append(value.strip())
    return names


def purl(package: Package) -> str:
    source = package.source.split(" ")[0]
    upstream = f"&upstream={source}" if source and source != package.name else ""
    return (f"pkg:deb/debian/{package.name}@{package.version.replace(':', '%3A')}"
            f"?arch={package.architecture}&distro=debian-{DEBIAN_RELEASE}{upstream}")


def component(package: Package, everyone: dict[str, Package], program: str) -> dict:
    source_name, _, source_version = package.source.partition(" ")
    names = licences(package, everyone)
    return {
        "type": "application" if package.name == program else "library",
        "bom-ref": purl(package),
        "name": package.name,
        "version": package.version,
        "description": package.summary,
        "licenses": [{"license": {"name": name}} for name in names] or [
            {"license": {"name": f"see /usr/share/doc/{package.name}/copyright"}}],
        "purl": purl(package),
        "properties": [
            {"name": "debian:architecture", "value": package.architecture},
            {"name": "debian:source", "value": source_name},
            {"name": "debian:source-version", "value": source_version},
            {"name": "debian:suite", "value": SUITE},
        ],
    }


def cyclonedx(image: str, version: str, architecture: str, manifest_digest: str,
              packages: list[Package], program: str, created: int) -> bytes:
    """The SBOM of the image `image`:`version` for `architecture`, whose manifest has
    `manifest_digest`; its serial number follows from its content, so one image gives one
    file."""
    everyone = {package.name: package for package in packages}
    components = [component(package, everyone, program) for package in packages]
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
        "components": components,
        "dependencies": [{"ref": manifest_digest,
                          "dependsOn": [each["bom-ref"] for each in components]}],
    }
    body = json.dumps(document, indent=2, sort_keys=True)
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, body)}"
    return (json.dumps(document, indent=2, sort_keys=True) + "\n").encode()
