"""OCI image layouts written byte for byte the same from the same tree and time stamp.

Every blob is JSON with sorted keys and no spaces, or a layer tar whose entries come in path
order with owner 0:0, no owner names and one modification time, compressed by gzip without a
name or time in its header. So the digests depend only on the files, their modes and the time
stamp given, never on the directory built in, the clock, the umask or the builder's user.
"""

from __future__ import annotations

import dataclasses
import datetime
import gzip
import hashlib
import io
import json
import os
import shutil
import tarfile
from pathlib import Path

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
EMPTY = "application/vnd.oci.empty.v1+json"
SBOM = "application/vnd.cyclonedx+json"
REF_NAME = "org.opencontainers.image.ref.name"
CREATED = "org.opencontainers.image.created"


@dataclasses.dataclass(frozen=True)
class Entry:
    """One file of the image: a directory, a regular file (data) or a symbolic link (target)."""

    kind: str  # "dir", "file" or "symlink"
    mode: int = 0o755
    data: bytes = b""
    target: str = ""


@dataclasses.dataclass(frozen=True)
class Platform:
    architecture: str
    variant: str | None = None
    os: str = "linux"

    def json(self) -> dict:
        fields = {"architecture": self.architecture, "os": self.os}
        return fields | ({"variant": self.variant} if self.variant else {})

    def __str__(self) -> str:
        return "/".join(filter(None, (self.os, self.architecture, self.variant)))


@dataclasses.dataclass(frozen=True)
class Blob:
    media_type: str
    data: bytes

    @property
    def digest(self) -> str:
        return "sha256:" + hashlib.sha256(self.data).hexdigest()

    def descriptor(self, **extra) -> dict:
        return {"mediaType": self.media_type, "digest": self.digest, "size": len(self.data),
                **extra}


@dataclasses.dataclass(frozen=True)
class Image:
    """One platform's image: its manifest and the blobs the manifest names."""

    platform: Platform
    manifest: Blob
    config: Blob
    layer: Blob
    layer_size: int  # bytes of the uncompressed layer tar

    @property
    def blobs(self) -> list[Blob]:
        return [self.manifest, self.config, self.layer]


def canonical_json(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def rfc3339(epoch: int) -> str:
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def layer_tar(tree: dict[str, Entry], mtime: int) -> bytes:
    """The tree as a tar: paths without a leading slash, parents before children."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for path in sorted(tree):
            entry = tree[path]
            info = tarfile.TarInfo(path.lstrip("/") + ("/" if entry.kind == "dir" else ""))
            info.mode, info.mtime = entry.mode, mtime
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if entry.kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif entry.kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, entry.target
                tar.addfile(info)
            else:
                info.size = len(entry.data)
                tar.addfile(info, io.BytesIO(entry.data))
    return out.getvalue()


def image(tree: dict[str, Entry], platform: Platform, created: int, config: dict,
          labels: dict[str, str], history: str) -> Image:
    """The image of `tree` for `platform`: one layer, `config` as the runtime settings, `labels`
    both as the config's labels and as the manifest's annotations."""
    tar = layer_tar(tree, created)
    layer = Blob(LAYER, gzip.compress(tar, compresslevel=9, mtime=0))
    stamp = rfc3339(created)
    config_blob = Blob(CONFIG, canonical_json({
        **platform.json(),
        "created": stamp,
        "config": {**config, "Labels": labels},
        "rootfs": {"type": "layers",
                   "diff_ids": ["sha256:" + hashlib.sha256(tar).hexdigest()]},
        "history": [{"created": stamp, "created_by": history}],
    }))
    manifest = Blob(MANIFEST, canonical_json({
        "schemaVersion": 2,
        "mediaType": MANIFEST,
        "config": config_blob.descriptor(),
        "layers": [layer.descriptor()],
        "annotations": {CREATED: stamp, **labels},
    }))
    return Image(platform, manifest, config_blob, layer, len(tar))


def attachment(subject: Blob, artifact_type: str, data: bytes, created: int) -> list[Blob]:
    """An artifact about `subject` (an image's manifest), as OCI 1.1 makes one: a manifest of
    that artifactType whose one layer is `data`, with the empty config and `subject` naming the
    image; registries list it among the image's referrers. The manifest comes first."""
    empty = Blob(EMPTY, b"{}")
    document = Blob(artifact_type, data)
    manifest = Blob(MANIFEST, canonical_json({
        "schemaVersion": 2,
        "mediaType": MANIFEST,
        "artifactType": artifact_type,
        "config": empty.descriptor(),
        "layers": [document.descriptor()],
        "subject": subject.descriptor(),
        "annotations": {CREATED: rfc3339(created)},
    }))
    return [manifest, empty, document]


def image_index(images: list[Image], annotations: dict[str, str],
                attachments: list[Blob] = ()) -> Blob:
    """An index naming one image per platform: what a multi-platform tag points at; then the
    manifests of `attachments`, which name no platform, so that no runtime takes them for an
    image to run. Their descriptors carry no artifactType (their manifests do): skopeo 1.9
    cannot keep that field, and would write the index anew, under another digest."""
    return Blob(INDEX, canonical_json({
        "schemaVersion": 2,
        "mediaType": INDEX,
        "manifests": [item.manifest.descriptor(platform=item.platform.json())
                      for item in images] +
                     [item.descriptor() for item in attachments],
        "annotations": annotations,
    }))


def write_layout(directory: Path, top: Blob, blobs: list[Blob], ref_name: str,
                 platform: Platform | None = None) -> None:
    """An OCI image layout whose index.json names `top` (a manifest or an index) as
    `ref_name`. Made beside `directory` and moved into place, so a reader never sees half."""
    partial = directory.with_name(directory.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    (partial / "blobs" / "sha256").mkdir(parents=True)
    for blob in [top, *blobs]:
        (partial / "blobs" / "sha256" / blob.digest.removeprefix("sha256:")).write_bytes(
            blob.data)
    extra = {"platform": platform.json()} if platform else {}
    (partial / "oci-layout").write_bytes(canonical_json({"imageLayoutVersion": "1.0.0"}))
    (partial / "index.json").write_bytes(canonical_json({
        "schemaVersion": 2,
        "mediaType": INDEX,
        "manifests": [top.descriptor(annotations={REF_NAME: ref_name}, **extra)],
    }))
    shutil.rmtree(directory, ignore_errors=True)
    partial.rename(directory)


def write_archive(layout: Path, archive: Path, mtime: int) -> None:
    """The layout as an oci-archive (a plain tar of the layout), as `podman load` and
    `skopeo copy oci-archive:` take it."""
    tree: dict[str, Entry] = {}
    for path in sorted(layout.rglob("*")):
        name = path.relative_to(layout).as_posix()
        tree[name] = (Entry("dir") if path.is_dir() else
                      Entry("file", 0o644, path.read_bytes()))
    partial = archive.with_name(archive.name + ".partial")
    partial.write_bytes(layer_tar(tree, mtime))
    os.replace(partial, archive)


def write_docker_archive(image: Image, archive: Path, name: str, mtime: int) -> None:
    """The image as an archive for `docker load` (Docker 20.10 loads no OCI archive): its
    config as it is, its layer uncompressed, and manifest.json naming them and the tag `name`
    (docker.io/library/ added, as Docker writes it)."""
    config = image.config.digest.removeprefix("sha256:")
    layer_tar_bytes = gzip.decompress(image.layer.data)
    layer = hashlib.sha256(layer_tar_bytes).hexdigest()
    tree = {
        f"{config}.json": Entry("file", 0o444, image.config.data),
        f"{layer}.tar": Entry("file", 0o444, layer_tar_bytes),
        "manifest.json": Entry("file", 0o444, canonical_json([{
            "Config": f"{config}.json",
            "RepoTags": [f"docker.io/library/{name}"],
            "Layers": [f"{layer}.tar"],
        }])),
    }
    partial = archive.with_name(archive.name + ".partial")
    partial.write_bytes(layer_tar(tree, mtime))
    os.replace(partial, archive)
