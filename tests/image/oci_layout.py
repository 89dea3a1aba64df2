"""An OCI image layout as the image tests read it: the index, the one image it names, and the
files of that image's layer."""

from __future__ import annotations

import gzip
import hashlib
import io
import json
import os
import tarfile
from pathlib import Path

# How Debian's architectures are named as OCI platforms.
PLATFORMS = {"amd64": {"architecture": "amd64", "os": "linux"},
             "arm64": {"architecture": "arm64", "os": "linux"},
             "armhf": {"architecture": "arm", "os": "linux", "variant": "v7"}}


class Layout:
    def __init__(self, path: Path):
        self.path = Path(path)
        self.index = json.loads((self.path / "index.json").read_bytes())
        self.descriptor = self.index["manifests"][0]
        self.manifest = self.json(self.descriptor["digest"])
        self.config = self.json(self.manifest["config"]["digest"])
        self.layer_gzip = self.blob(self.manifest["layers"][0]["digest"])
        self.layer_tar = gzip.decompress(self.layer_gzip)
        with tarfile.open(fileobj=io.BytesIO(self.layer_tar), mode="r:") as tar:
            self.members = {member.name.rstrip("/"): member for member in tar.getmembers()}
            self.data = {name: tar.extractfile(member).read()
                         for name, member in self.members.items() if member.isfile()}

    def blob(self, digest: str) -> bytes:
        data = (self.path / "blobs" / "sha256" / digest.removeprefix("sha256:")).read_bytes()
        if "sha256:" + hashlib.sha256(data).hexdigest() != digest:
            raise AssertionError(f"blob {digest} does not have that digest")
        return data

    def json(self, digest: str):
        return json.loads(self.blob(digest))

    def extract(self, root: Path) -> Path:
        """The image's files under `root`, as a container would see them."""
        with tarfile.open(fileobj=io.BytesIO(self.layer_tar), mode="r:") as tar:
            # The image's own links, absolute ones included, are what is wanted here.
            if hasattr(tarfile, "fully_trusted_filter"):
                tar.extraction_filter = tarfile.fully_trusted_filter
            tar.extractall(root)
        return root

    def resolve(self, path: str, hops: int = 40) -> str | None:
        """`path` inside the image with its symbolic links followed there, or None."""
        parts = [part for part in path.split("/") if part]
        done: list[str] = []
        while parts:
            name = "/".join(done + [parts.pop(0)])
            member = self.members.get(name)
            if member is None:
                return None
            if member.issym():
                if hops == 0:
                    return None
                hops -= 1
                base = [] if member.linkname.startswith("/") else done
                parts = [p for p in os.path.normpath(
                    "/" + "/".join(base + [member.linkname])).split("/") if p] + parts
                done = []
            else:
                done.append(name.rsplit("/", 1)[-1])
        return "/" + "/".join(done)

