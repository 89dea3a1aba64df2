#!/usr/bin/python3
"""Signs an image in the sigstore format, as `skopeo copy --sign-by-sigstore-private-key` does
where skopeo is built with sigstore (Debian 12's skopeo and podman are built without it, and
refuse to write or check such a signature):

    scripts/sigstore-sign.py --key PREFIX.private --passphrase-file FILE \
        --identity registry.example.org/addrsync:1.0.0 --digest sha256:... --out DIR

The signature says that the manifest (or image index) of DIGEST is the image IDENTITY; it is
written as an OCI layout DIR of one sigstore attachment, which the registry keeps beside the
image under the tag sha256-<hex>.sig:

    skopeo copy --preserve-digests oci:DIR docker://registry.example.org/addrsync:sha256-<hex>.sig

That is where cosign, Kubernetes' sigstore policy controllers and podman or skopeo with
`use-sigstore-attachments: true` look for it. The key is one of scripts/sigstore-key.py (or of
`skopeo generate-sigstore-key`, or `cosign generate-key-pair`), an ECDSA one. Needs python3-nacl and python3-cryptography.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import re
import sys
import time
from pathlib import Path

import nacl.secret
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "image"))

import oci  # noqa: E402

PAYLOAD = "application/vnd.dev.cosign.simplesigning.v1+json"
SIGNATURE = "dev.cosignproject.cosign/signature"


def private_key(path: Path, passphrase: bytes) -> bytes:
    """The PKCS #8 DER of an encrypted sigstore (or cosign) private key."""
    match = re.search(rb"-----BEGIN ENCRYPTED (SIGSTORE|COSIGN) PRIVATE KEY-----\n(.*?)-----END",
                      path.read_bytes(), re.S)
    if not match:
        raise SystemExit(f"{path}: not an encrypted sigstore private key")
    sealed = json.loads(base64.b64decode(match.group(2)))
    params = sealed["kdf"]["params"]
    key = hashlib.scrypt(passphrase, salt=base64.b64decode(sealed["kdf"]["salt"]),
                         n=params["N"], r=params["r"], p=params["p"], dklen=32,
                         maxmem=256 * 1024 * 1024)
    return nacl.secret.SecretBox(key).decrypt(base64.b64decode(sealed["ciphertext"]),
                                              base64.b64decode(sealed["cipher"]["nonce"]))


def payload(identity: str, digest: str) -> bytes:
    """What is signed, in the "simple signing" form sigstore's tools write."""
    return oci.canonical_json({
        "critical": {"identity": {"docker-reference": identity},
                     "image": {"docker-manifest-digest": digest},
                     "type": "cosign container image signature"},
        "optional": {"creator": "addrsync scripts/sigstore-sign.py",
                     "timestamp": int(time.time())},
    })


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", required=True, type=Path)
    parser.add_argument("--passphrase-file", required=True, type=Path)
    parser.add_argument("--identity", required=True, help="the name the image is pulled by")
    parser.add_argument("--digest", required=True, help="the digest of its manifest or index")
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    if not re.fullmatch(r"sha256:[0-9a-f]{64}", args.digest):
        parser.error("--digest: sha256:<64 hex digits>")
    der = private_key(args.key, args.passphrase_file.read_bytes().split(b"\n", 1)[0])
    signed = payload(args.identity, args.digest)
    key = serialization.load_der_private_key(der, password=None)
    signature = key.sign(signed, ec.ECDSA(hashes.SHA256()))  # DER, as sigstore's are
    layer = oci.Blob(PAYLOAD, signed)
    config = oci.Blob(oci.CONFIG, oci.canonical_json({
        "architecture": "", "os": "", "config": {},
        "rootfs": {"type": "layers", "diff_ids": [layer.digest]}}))
    manifest = oci.Blob(oci.MANIFEST, oci.canonical_json({
        "schemaVersion": 2, "mediaType": oci.MANIFEST, "config": config.descriptor(),
        "layers": [layer.descriptor(annotations={
            SIGNATURE: base64.b64encode(signature).decode()})]}))
    tag = args.digest.replace(":", "-") + ".sig"
    oci.write_layout(args.out, manifest, [config, layer], tag)
    print(f"{args.out}: the signature of {args.digest} as {args.identity}; push it as the tag "
          f"{tag} of that repository")
    return 0


if __name__ == "__main__":
    sys.exit(main())
