#!/usr/bin/env python3
"""The Debian package on this machine: install, run, reinstall, upgrade, remove, purge.

    test_deb_roundtrip.py PACKAGE.deb

Needs root, or sudo without a password; otherwise, or when addrsync is already installed
here, it exits 77 (skipped) and says why. The installed program runs from PATH against the
simulated internet of tests/e2e/simnet.py: Porkbun and the address service at their real
names, reached only through the local proxy, so nothing leaves loopback. The upgrade is to the
same package with a higher version. Whatever happens, the package and /etc/addrsync are gone at
the end. (The service itself is tried under a booted systemd by test_nspawn.py.)
"""

from __future__ import annotations

import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import deb_package  # noqa: E402
import simnet  # noqa: E402
from simnet import record  # noqa: E402

SKIPPED = 77
LOCK_WAIT = 300.0  # seconds
PACKAGE: Path
CONFIG_DIR = Path("/etc/addrsync")
SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin"  # what simnet gives the program
INSTALLED = ("/usr/bin/addrsync", "/usr/share/man/man1/addrsync.1.gz",
             "/lib/systemd/system/addrsync.service", "/lib/systemd/system/addrsync.timer",
             "/usr/share/addrsync/env.example", "/usr/share/doc/addrsync/copyright")

IP = "1.2.3.4"
OLD = "5.6.7.8"
KEY = "pk1_roundtrip_key"
SECRET = "sk1_roundtrip_secret"
ACCOUNT = {"secretapikey": SECRET, "apikey": KEY, "domains": ["example.com", "example.net"]}
ZONES = {"example.com": [record("1", "www.example.com", OLD),
                         record("2", "example.com", "2001:db8::1", "AAAA")],
         "example.net": [record("3", "home.example.net", IP)]}
OUTPUT = (f"SERVER IP: {IP}\nchecking example.com\nUPDATED www.example.com\n"
          "checking example.net\nexample.net is up to date\n").encode()

AS_ROOT: list[str] = []  # prefix for commands that change the system: [] as root, or sudo


def privileged(*command: str, check: bool = True, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([*AS_ROOT, *command], check=check, capture_output=True, text=True,
                          timeout=120, **kwargs)


def package_status() -> str:
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "addrsync"],
                            capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else "not-installed"


def installed_version() -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "addrsync"],
                          capture_output=True, text=True).stdout


def why_not_here() -> str | None:
    """Why the round trip cannot run here without harm, or None."""
    global AS_ROOT
    if os.geteuid() != 0:
        if shutil.which("sudo") is None or subprocess.run(
                ["sudo", "-n", "true"], capture_output=True).returncode != 0:
            return "needs root, or sudo without a password, to install a package"
        AS_ROOT = ["sudo", "-n"]
    if package_status() != "not-installed":
        return f"addrsync is already on this machine (dpkg: {package_status()})"
    for path in (CONFIG_DIR, *map(Path, INSTALLED)):
        if os.path.lexists(path):
            return f"{path} exists already; the round trip would change or remove it"
    return None


class RoundTrip(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="addrsync-deb-"))
        cls.upgrade = deb_package.with_higher_version(PACKAGE, cls.scratch)

    @classmethod
    def tearDownClass(cls):
        if package_status() != "not-installed":
            privileged("dpkg", "--purge", "addrsync", check=False)
        privileged("rm", "-rf", str(CONFIG_DIR), check=False)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def dpkg(self, *args: str) -> None:
        # Another apt or dpkg run on this machine may hold dpkg's lock for a while.
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            result = privileged("dpkg", *args, check=False)
            if "locked by another process" not in result.stderr or time.monotonic() > deadline:
                break
            time.sleep(2)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def expect_installed(self, version: str) -> None:
        self.assertEqual((package_status(), installed_version()), ("installed", version))
        found = subprocess.run(["sh", "-c", "command -v addrsync"], capture_output=True,
                               text=True, env={"PATH": SEARCH_PATH})
        self.assertEqual(found.stdout, "/usr/bin/addrsync\n")
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(path), path)
        info = os.stat(CONFIG_DIR)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o700, 0, 0))

    def run_installed(self) -> None:
        """One run of the installed program from PATH, in simnet's own temporary directory."""
        with simnet.internet(simnet.Porkbun(KEY, SECRET, ZONES), simnet.text(IP)) as net:
            result = net.run("addrsync", ACCOUNT, {"TZ": "UTC0"})
            self.assertEqual(net.problems, [])
            self.assertEqual((result.code, result.stdout, result.stderr), (0, OUTPUT, b""))
            self.assertEqual(net.sites[simnet.PORKBUN_HOST].handled,
                             [("retrieve", "example.com"), ("edit", "example.com"),
                              ("retrieve", "example.net")])

    def expect_env_kept(self) -> None:
        self.assertEqual(privileged("cat", str(CONFIG_DIR / ".env")).stdout, json.dumps(ACCOUNT))
        mode = privileged("stat", "-c", "%a %U %G", str(CONFIG_DIR / ".env")).stdout
        self.assertEqual(mode, "600 root root\n")

    def test_install_reinstall_upgrade_remove_purge(self):
        started = time.monotonic()
        version = deb_package.field(PACKAGE, "Version")
        self.dpkg("--install", str(PACKAGE))
        self.expect_installed(version)
        self.assertEqual(os.listdir(CONFIG_DIR), [])
        manual = subprocess.run(["man", "-w", "addrsync"], capture_output=True, text=True)
        self.assertEqual(manual.stdout, "/usr/share/man/man1/addrsync.1.gz\n", manual.stderr)
        with self.assertRaises(KeyError, msg="the service needs no account of its own"):
            pwd.getpwnam("addrsync")
        self.run_installed()

        # The administrator's .env, as the README puts it in place.
        env_file = self.scratch / "env"
        env_file.write_text(json.dumps(ACCOUNT))
        privileged("install", "-m", "0600", "-o", "root", "-g", "root", str(env_file),
                   str(CONFIG_DIR / ".env"))

        self.dpkg("--install", str(PACKAGE))  # the same version again
        self.expect_installed(version)
        self.expect_env_kept()
        self.run_installed()

        self.dpkg("--install", str(self.upgrade))
        self.expect_installed(version + "+upgrade1")
        self.expect_env_kept()
        self.run_installed()

        self.dpkg("--remove", "addrsync")
        for path in INSTALLED:
            self.assertFalse(os.path.lexists(path), path)
        self.assertIsNone(shutil.which("addrsync", path=SEARCH_PATH))
        self.assertEqual(package_status(), "config-files")
        self.expect_env_kept()

        self.dpkg("--purge", "addrsync")
        self.assertEqual(package_status(), "not-installed")
        self.assertFalse(os.path.lexists(CONFIG_DIR))
        print(f"\nround trip took {time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    PACKAGE = Path(sys.argv[1]).resolve()
    reason = why_not_here()
    if reason is not None:
        print(f"SKIPPED: Debian package round trip: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
