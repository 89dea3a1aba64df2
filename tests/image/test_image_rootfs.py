#!/usr/bin/env python3
"""An image of another architecture, run from its own files under qemu-user.

    test_image_rootfs.py --layout LAYOUT --emulator QEMU [Class.test ...]

The layer is unpacked into a directory, and the program started as `QEMU -L DIR
DIR/usr/bin/addrsync`: qemu then takes the loader, the libraries, the trust store and the time
zones from DIR, the image's, with no handler registered for the architecture in the kernel.
(A file missing from DIR would be taken from this machine instead; test_image_contents.py
shows that none the program loads is.) The runs are those of test_image_podman.py that need no
container.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))

import simnet  # noqa: E402
import test_e2e  # noqa: E402
from image_runs import (ACCOUNT, BUNDLE, FAILING, FAILURE, OUTPUT, REQUESTS,  # noqa: E402
                        UNKNOWN_ISSUER, ZONES)
from oci_layout import Layout  # noqa: E402
from simnet import ADDRESS_HOST, PORKBUN_HOST  # noqa: E402
from test_e2e import E2E  # noqa: E402

LAYOUT: Layout
EMULATOR = ""
# Nothing from this machine: the image's own trust store, its own idea of the local zone.
OWN_TREE = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}


class FromItsOwnTree(E2E):
    def tree(self, trust_test_ca: bool) -> Path:
        root = Path(tempfile.mkdtemp(prefix="addrsync-rootfs-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        LAYOUT.extract(root)
        if trust_test_ca:  # as a container would be given it, in place of the image's bundle
            bundle = root / BUNDLE.lstrip("/")
            bundle.write_bytes(bundle.read_bytes()
                               + test_e2e.shared_pki().trusted.cert_file.read_bytes())
        return root

    def run_tree(self, net: simnet.Simnet, root: Path, env: dict) -> simnet.RunResult:
        simnet.EMULATOR[:] = [EMULATOR, "-L", str(root)]
        return net.run(root / "usr/bin/addrsync", ACCOUNT,
                       {"TZ": test_e2e.TZ, **OWN_TREE, **env}, timeout=120.0)

    def test_update_trusting_the_image_bundle_with_the_test_ca(self):
        with self.internet(ZONES) as net:
            result = self.run_tree(net, self.tree(trust_test_ca=True), {})
        self.assert_run(net, result, OUTPUT, REQUESTS)

    def test_report_stamped_in_a_named_zone(self):
        """Asia/Kolkata, from the image's zoneinfo, is the harness's +05:30."""
        with self.internet(ZONES) as net:
            net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, FAILING)
            result = self.run_tree(net, self.tree(trust_test_ca=True), {"TZ": "Asia/Kolkata"})
        self.assert_run(net, result, OUTPUT[:2], REQUESTS[:2], FAILURE)

    def test_image_bundle_alone_does_not_know_the_test_ca(self):
        with self.internet(ZONES) as net:
            result = self.run_tree(net, self.tree(trust_test_ca=False), {})
        self.assert_run(net, result, [], [], UNKNOWN_ISSUER, connects=[f"{ADDRESS_HOST}:443"])


def main() -> int:
    global LAYOUT, EMULATOR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", type=Path, required=True, help="the image's OCI layout")
    parser.add_argument("--emulator", required=True, help="qemu-user for its architecture")
    args, rest = parser.parse_known_args()
    LAYOUT, EMULATOR = Layout(args.layout), args.emulator
    outcome = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
