#!/usr/bin/python3
"""Makes a sigstore signing key pair, as `skopeo generate-sigstore-key` of skopeo 1.10 and later
does (Debian 12's skopeo 1.9 signs with such a key but cannot make one):

    scripts/sigstore-key.py --output-prefix PREFIX --passphrase-file FILE

PREFIX.private is an ECDSA P-256 key (made by openssl) in PKCS #8, encrypted as sigstore's
tools encrypt it (scrypt, then NaCl's secretbox) under the first line of FILE; it is what
`skopeo copy --sign-by-sigstore-private-key PREFIX.private --sign-passphrase-file FILE` takes.
PREFIX.pub is the public key in PEM, what a `sigstoreSigned` rule of policy.json names.
Needs openssl and python3-nacl.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import nacl.secret
import nacl.utils

# sigstore's defaults for a key encrypted under a passphrase.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 32768, 8, 1
PEM_TYPE = "ENCRYPTED SIGSTORE PRIVATE KEY"


def pem(kind: str, data: bytes) -> bytes:
    body = base64.b64encode(data).decode()
    lines = [body[at:at + 64] for at in range(0, len(body), 64)]
    return (f"-----BEGIN {kind}-----\n" + "\n".join(lines) + f"\n-----END {kind}-----\n").encode()


def encrypt(secret: bytes, passphrase: bytes) -> bytes:
    salt = nacl.utils.random(32)
    key = hashlib.scrypt(passphrase, salt=salt, n=SCRYPT_N, r=SCRYPT_R, p=SCRYPT_P, dklen=32,
                         maxmem=64 * 1024 * 1024)
    nonce = nacl.utils.random(nacl.secret.SecretBox.NONCE_SIZE)
    sealed = nacl.secret.SecretBox(key).encrypt(secret, nonce).ciphertext  # tag, then text
    b64 = lambda data: base64.b64encode(data).decode()  # noqa: E731
    return json.dumps({
        "kdf": {"name": "scrypt", "params": {"N": SCRYPT_N, "r": SCRYPT_R, "p": SCRYPT_P},
                "salt": b64(salt)},
        "cipher": {"name": "nacl/secretbox", "nonce": b64(nonce)},
        "ciphertext": b64(sealed),
    }).encode()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output-prefix", required=True, type=Path)
    parser.add_argument("--passphrase-file", required=True, type=Path)
    args = parser.parse_args()
    passphrase = args.passphrase_file.read_bytes().split(b"\n", 1)[0]
    private = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-outform", "DER"],
                             check=True, capture_output=True).stdout
    public = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout"], input=private,
                            check=True, capture_output=True).stdout
    private_path = Path(f"{args.output_prefix}.private")
    descriptor = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as file:
        file.write(pem(PEM_TYPE, encrypt(private, passphrase)))
    Path(f"{args.output_prefix}.pub").write_bytes(public)
    print(f"{private_path}, {args.output_prefix}.pub")
    return 0


if __name__ == "__main__":
    sys.exit(main())
