#!/usr/bin/env python3
"""The Debian package on this machine: install, run, remove, purge; the machine as before.

    test_deb_roundtrip.py PACKAGE.deb

Needs root, or sudo without a password; otherwise, or when addrsync is already installed
here, it exits 77 (skipped) and says why. The installed program runs from PATH against the
simulated internet of tests/e2e/simnet.py: Porkbun and the address service at their real
names, reached only through the local proxy, so nothing leaves loopback. Whatever happens,
the package, /etc/addrsync and a service user it created are gone at the end.
"""

from __future__ import annotations

import grp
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

import simnet  # noqa: E402
from simnet import record  # noqa: E402

SKIPPED = 77
PACKAGE: Path
CONFIG_DIR = Path("/etc/addrsync")
SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin"  # what simnet gives the program
INSTALLED = ("/usr/bin/addrsync", "/usr/share/man/man1/addrsync.1.gz",
             "/lib/systemd/system/addrsync.service", "/lib/systemd/system/addrsync.timer",
             "/usr/share/doc/addrsync/env.example")

IP = "1.2.3.4"  # public: the program refuses documentation ranges such as 203.0.113.0/24
OLD = "198.51.100.1"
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


def exists(name: str, database: str) -> bool:
    return subprocess.run(["getent", database, name], capture_output=True).returncode == 0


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
        cls.had_user = exists("addrsync", "passwd")
        cls.had_group = exists("addrsync", "group")
        cls.scratch = Path(tempfile.mkdtemp(prefix="addrsync-deb-"))
        cls.scratch.chmod(0o755)  # the service user reads the CA from here

    @classmethod
    def tearDownClass(cls):
        if package_status() != "not-installed":
            privileged("dpkg", "--purge", "addrsync", check=False)
        privileged("rm", "-rf", str(CONFIG_DIR), check=False)
        if not cls.had_user and exists("addrsync", "passwd"):
            privileged("userdel", "addrsync", check=False)
        if not cls.had_group and exists("addrsync", "group"):
            privileged("groupdel", "addrsync", check=False)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_installed(self, net: simnet.Simnet, command: list[str] | None) -> None:
        """One run of the installed program; `command` None: simnet's own temporary directory."""
        porkbun = net.sites[simnet.PORKBUN_HOST]
        if command is None:
            result = net.run("addrsync", ACCOUNT, {"TZ": "UTC0"})
            code, stdout, stderr = result.code, result.stdout, result.stderr
        else:
            ran = subprocess.run(command, capture_output=True, timeout=60)
            code, stdout, stderr = ran.returncode, ran.stdout, ran.stderr
        self.assertEqual(net.problems, [])
        self.assertEqual((code, stdout, stderr), (0, OUTPUT, b""))
        self.assertEqual(porkbun.handled, [("retrieve", "example.com"), ("edit", "example.com"),
                                           ("retrieve", "example.net")])

    def test_install_run_remove_purge(self):
        started = time.monotonic()
        installed = privileged("dpkg", "--install", str(PACKAGE), check=False)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)

        found = subprocess.run(["sh", "-c", "command -v addrsync"], capture_output=True,
                               text=True, env={"PATH": SEARCH_PATH})
        self.assertEqual(found.stdout, "/usr/bin/addrsync\n")
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(path), path)
        manual = subprocess.run(["man", "-w", "addrsync"], capture_output=True, text=True)
        self.assertEqual(manual.stdout, "/usr/share/man/man1/addrsync.1.gz\n", manual.stderr)

        user = pwd.getpwnam("addrsync")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "addrsync")
        self.assertEqual((user.pw_dir, user.pw_shell), ("/nonexistent", "/usr/sbin/nologin"))
        self.assertLess(user.pw_uid, 1000, "not a system account")
        info = os.stat(CONFIG_DIR)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid),
                         (0o700, user.pw_uid, user.pw_gid))

        # From PATH, in a temporary working directory.
        with simnet.internet(simnet.Porkbun(KEY, SECRET, ZONES), simnet.text(IP)) as net:
            self.run_installed(net, None)

        # As the service runs it: the service user, in /etc/addrsync, with a .env only it reads.
        env_file = self.scratch / "env"
        env_file.write_text(json.dumps(ACCOUNT))
        privileged("install", "-m", "0600", "-o", "addrsync", "-g", "addrsync", str(env_file),
                   str(CONFIG_DIR / ".env"))
        with simnet.internet(simnet.Porkbun(KEY, SECRET, ZONES), simnet.text(IP)) as net:
            ca = self.scratch / "ca.pem"
            shutil.copy(net.pki.trusted.cert_file, ca)
            ca.chmod(0o644)
            no_certs = self.scratch / "no-certs"
            no_certs.mkdir(mode=0o755)
            variables = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "TZ": "UTC0",
                         "HTTPS_PROXY": net.proxy_url, "SSL_CERT_FILE": str(ca),
                         "SSL_CERT_DIR": str(no_certs)}
            self.run_installed(net, [
                *AS_ROOT, "env", "-i", *[f"{key}={value}" for key, value in variables.items()],
                "setpriv", "--reuid=addrsync", "--regid=addrsync", "--clear-groups", "--",
                "sh", "-c", f"cd {CONFIG_DIR} && exec addrsync"])

        removed = privileged("dpkg", "--remove", "addrsync", check=False)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        for path in INSTALLED:
            self.assertFalse(os.path.lexists(path), path)
        self.assertIsNone(shutil.which("addrsync", path=SEARCH_PATH))
        self.assertEqual(package_status(), "config-files")
        self.assertEqual(privileged("cat", str(CONFIG_DIR / ".env")).stdout, json.dumps(ACCOUNT),
                         "plain removal must keep the administrator's .env")

        purged = privileged("dpkg", "--purge", "addrsync", check=False)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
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
