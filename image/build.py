#!/usr/bin/env python3
"""Builds addrsync's container image from its Debian package and Debian 12's archive.

    image/build.py --deb-dir DIR --out OUT [--source URL]
    image/build.py --index --out OUT ARCH...

The first form makes the image of the package DIR/addrsync_<version>_<arch>.deb (as
scripts/build-deb.sh builds it): the program with the libraries, CA certificates and time zones
of the Debian packages it depends on, fetched from Debian's archive for that architecture. It
writes OUT/addrsync_<version>_<arch>.oci (an OCI image layout), the same as an archive for
`podman load` (.oci.tar) and for `docker load` (.docker.tar), the Debian packages whose files are
in it (.packages), their CycloneDX SBOM (.cdx.json), a copy of the package and its .buildinfo, and SHA256SUMS of
every file of OUT.

The second form joins the images of the architectures given, built before into OUT, into one
image index for all of them, with each image's SBOM attached as an artifact about it:
OUT/addrsync_<version>.oci and .oci.tar.

Time stamps are SOURCE_DATE_EPOCH, or the time of the last commit; so two builds of one commit
from the same archive give the same digests.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import debian_archive  # noqa: E402
import oci  # noqa: E402
import rootfs  # noqa: E402
import sbom  # noqa: E402

SOURCE_TREE = Path(__file__).resolve().parent.parent
SOURCE_URL = "https://github.com/addrsync/addrsync"
# addrsync's own licence (the Expat licence of LICENSE and debian/copyright, SPDX's MIT): the
# label names the program's; the SBOM gives every package's.
LICENSES = "MIT"
PLATFORMS = {"amd64": oci.Platform("amd64"), "arm64": oci.Platform("arm64"),
             "armhf": oci.Platform("arm", "v7")}
MULTIARCH = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu",
             "armhf": "arm-linux-gnueabihf"}
# How the image runs: as nobody, in the directory the Debian package keeps .env in.
RUNTIME = {"User": "65534:65534", "WorkingDir": rootfs.CONFIG_DIR,
           "Entrypoint": [rootfs.PROGRAM]}
# Named time zones in TZ; the release files (/etc/os-release) that say which Debian this is.
EXTRA_PACKAGES = ["tzdata", "base-files"]


def git(*args: str) -> str:
    return subprocess.run(["git", "-C", str(SOURCE_TREE), *args], check=True,
                          capture_output=True, text=True).stdout.strip()


def source_date() -> int:
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(git("log", "-1", "--format=%ct"))


def revision() -> str | None:
    """The commit built, "-dirty" after it when the tree has changes not committed; None
    outside a git work tree (a source tarball, with SOURCE_DATE_EPOCH set)."""
    try:
        commit = git("rev-parse", "HEAD")
        return commit + ("-dirty" if git("status", "--porcelain") else "")
    except (OSError, subprocess.CalledProcessError):
        return None


def names(version: str, arch: str | None = None) -> tuple[str, str]:
    stem = f"addrsync_{version}" + (f"_{arch}" if arch else "")
    return f"{stem}.oci", f"{stem}.oci.tar"


def ref_name(version: str) -> str:
    """The name the layout gives the image: `podman load` calls it localhost/addrsync:VERSION."""
    return f"addrsync:{version}"


def megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB ({size} bytes)"


def build(deb_dir: Path, out: Path, source_url: str) -> None:
    debs = sorted(deb_dir.glob("addrsync_*.deb"))
    if len(debs) != 1:
        raise SystemExit(f"{deb_dir}: expected one addrsync_<version>_<arch>.deb, found "
                         f"{' '.join(p.name for p in debs) or 'none'}")
    program = debian_archive.read_package(debs[0])
    arch, version = program.architecture, program.version
    if arch not in PLATFORMS:
        raise SystemExit(f"{debs[0].name}: no image for architecture {arch}")
    created = source_date()
    out = out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=f"image-{arch}-", dir=out) as scratch:
        work = Path(scratch)
        wanted = debian_archive.depends_names(program.depends) + EXTRA_PACKAGES
        packages = [debian_archive.read_package(path) for path in
                    debian_archive.fetch(arch, wanted, work / "debs")]
        unmet = debian_archive.unmet_depends(program.depends,
                                             {package.name: package for package in packages})
        if unmet:
            raise SystemExit(f"the archive does not satisfy {debs[0].name}: {', '.join(unmet)}")
        tree = rootfs.image_tree([program, *packages], MULTIARCH[arch], work)
        used = rootfs.packages_used([program, *packages], tree)
        # Debian's packages only: addrsync's own package is not one of Debian's, and a scanner
        # would look it up among them.
        rootfs.add_dpkg_records(tree, [package for package in used
                                       if package.name != program.name])

    labels = {
        "org.opencontainers.image.title": program.name,
        "org.opencontainers.image.description": program.summary,
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.revision": revision(),
        "org.opencontainers.image.source": source_url,
        "org.opencontainers.image.licenses": LICENSES,
    }
    labels = {name: value for name, value in labels.items() if value is not None}
    image = oci.image(tree, PLATFORMS[arch], created, RUNTIME, labels,
                      f"image/build.py: {program} with the files of {len(used) - 1} Debian "
                      f"{debian_archive.SUITE} packages")
    layout_name, archive_name = names(version, arch)
    oci.write_layout(out / layout_name, image.manifest, [image.config, image.layer],
                     ref_name(version), image.platform)
    oci.write_archive(out / layout_name, out / archive_name, created)
    (out / f"addrsync_{version}_{arch}.packages").write_text(
        "".join(f"{package}\n" for package in used))
    (out / f"addrsync_{version}_{arch}.cdx.json").write_bytes(sbom.cyclonedx(
        program.name, version, arch, image.manifest.digest, used, program.name, created))
    oci.write_docker_archive(image, out / f"addrsync_{version}_{arch}.docker.tar",
                             ref_name(version), created)
    shutil.copyfile(debs[0], out / debs[0].name)
    # What dpkg recorded of the build root, so that a user can build the same package again.
    for buildinfo in deb_dir.glob(f"addrsync_{version}_{arch}.buildinfo"):
        shutil.copyfile(buildinfo, out / buildinfo.name)
    write_sums(out)
    files = sum(1 for entry in tree.values() if entry.kind != "dir")
    print(f"{out / archive_name}: {image.platform}\n"
          f"  manifest {image.manifest.digest}\n"
          f"  config   {image.config.digest}\n"
          f"  layer    {megabytes(image.layer_size)} as tar, "
          f"{megabytes(len(image.layer.data))} compressed; {files} files and links from "
          f"{len(used)} packages ({layout_name.removesuffix('.oci')}.packages)")


def write_sums(out: Path) -> None:
    """OUT/SHA256SUMS, as sha256sum writes it, of every file of OUT (not the layouts, whose
    blobs are inside the archives)."""
    files = sorted(path for path in out.iterdir()
                   if path.is_file() and path.name != "SHA256SUMS")
    (out / "SHA256SUMS").write_text("".join(
        f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n" for path in files))


def read_layout(layout: Path) -> oci.Image:
    def blob(descriptor: dict) -> oci.Blob:
        digest = descriptor["digest"].removeprefix("sha256:")
        return oci.Blob(descriptor["mediaType"],
                        (layout / "blobs" / "sha256" / digest).read_bytes())

    index = json.loads((layout / "index.json").read_bytes())
    manifest = blob(index["manifests"][0])
    content = json.loads(manifest.data)
    config, layer = blob(content["config"]), blob(content["layers"][0])
    platform = json.loads(config.data)
    return oci.Image(oci.Platform(platform["architecture"], platform.get("variant")),
                     manifest, config, layer, 0)


def join(out: Path, arches: list[str]) -> None:
    versions = {path.name.split("_")[1] for path in out.glob("addrsync_*_*.oci")}
    if len(versions) != 1:
        raise SystemExit(f"{out}: expected the images of one version, found {sorted(versions)}")
    version = versions.pop()
    images = [read_layout(out / names(version, arch)[0]) for arch in arches]
    annotations = [json.loads(image.manifest.data)["annotations"] for image in images]
    if any(each != annotations[0] for each in annotations):
        raise SystemExit("the images were not built from one commit at one time:\n"
                         + "\n".join(json.dumps(each, sort_keys=True) for each in annotations))
    # Each image's SBOM rides along in the index, as an artifact about that image.
    attached = [oci.attachment(image.manifest, oci.SBOM,
                               (out / f"addrsync_{version}_{arch}.cdx.json").read_bytes(),
                               source_date())
                for image, arch in zip(images, arches)]
    index = oci.image_index(images, annotations[0], [blobs[0] for blobs in attached])
    layout_name, archive_name = names(version)
    oci.write_layout(out / layout_name, index,
                     [blob for image in images for blob in image.blobs] +
                     [blob for blobs in attached for blob in blobs], ref_name(version))
    created = json.loads(images[0].config.data)["created"]
    oci.write_archive(out / layout_name, out / archive_name, source_date())
    write_sums(out)
    print(f"{out / archive_name}: index {index.digest} of "
          f"{', '.join(str(image.platform) for image in images)} (created {created})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True, help="where the image is written")
    parser.add_argument("--deb-dir", type=Path, help="where the Debian package is")
    parser.add_argument("--source", default=SOURCE_URL, help="the source repository's URL")
    parser.add_argument("--index", action="store_true", help="join the images of ARCH...")
    parser.add_argument("arches", nargs="*", metavar="ARCH")
    args = parser.parse_args()
    if args.index:
        if not args.arches or any(arch not in PLATFORMS for arch in args.arches):
            parser.error(f"--index needs architectures out of {' '.join(PLATFORMS)}")
        join(args.out, args.arches)
    elif args.deb_dir and not args.arches:
        build(args.deb_dir, args.out, args.source)
    else:
        parser.error("give --deb-dir, or --index with architectures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
