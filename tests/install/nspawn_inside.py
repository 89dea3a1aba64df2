#!/usr/bin/env python3
"""The package's life under the container's own booted systemd; run inside it by test_nspawn.py.

    nspawn_inside.py E2E_DIR PACKAGE.deb UPGRADE.deb

Installs the package, starts the service without .env and with one, against the simulated
internet of simnet.py on the container's own loopback, enables the timer and sees it fire,
upgrades, removes and purges. Each step prints one transcript line ("step: ...").
"""

from __future__ import annotations

import contextlib
import json
import os
import pwd
import stat
import subprocess
import sys
import time
import unittest
from pathlib import Path

E2E_DIR, PACKAGE, UPGRADE = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
sys.path.insert(0, str(E2E_DIR))

import simnet  # noqa: E402
from simnet import record  # noqa: E402

IP = "1.2.3.4"
OLD = "5.6.7.8"
KEY = "pk1_nspawn_key"
SECRET = "sk1_nspawn_secret"
ACCOUNT = {"secretapikey": SECRET, "apikey": KEY, "domains": ["example.com", "example.net"]}
ZONES = {"example.com": [record("1", "www.example.com", OLD),
                         record("2", "example.com", "2001:db8::1", "AAAA")],
         "example.net": [record("3", "home.example.net", IP)]}
FIRST_RUN = (f"SERVER IP: {IP}\nchecking example.com\nUPDATED www.example.com\n"
             "checking example.net\nexample.net is up to date\n")
LATER_RUN = (f"SERVER IP: {IP}\nchecking example.com\nexample.com is up to date\n"
             "checking example.net\nexample.net is up to date\n")

CONFIG_DIR = Path("/etc/addrsync")
ENV_FILE = CONFIG_DIR / ".env"
TEST_RUN_DIR = Path("/run/addrsync-test")  # the fake's CA, readable for the transient user
SERVICE_DROP_IN = Path("/run/systemd/system/addrsync.service.d/simnet.conf")
TIMER_DROP_IN = Path("/run/systemd/system/addrsync.timer.d/schedule.conf")
STAMP = Path("/var/lib/systemd/timers/stamp-addrsync.timer")
HELPER_STATE = Path("/var/lib/systemd/deb-systemd-helper-enabled")
WANTS_LINK = Path("/etc/systemd/system/timers.target.wants/addrsync.timer")


def step(text: str) -> None:
    print(f"step: {text}", flush=True)


def run(*command: str, check: bool = True) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: status {result.returncode}\n"
                             f"{result.stdout}{result.stderr}")
    return result


def show(unit: str, prop: str) -> str:
    return run("systemctl", "show", "--value", "-p", prop, unit).stdout.strip()


def journal(*matches: str) -> list[dict]:
    result = run("journalctl", "--no-pager", "-o", "json", *matches)
    return [json.loads(line) for line in result.stdout.splitlines()]


def finished_runs() -> list[str]:
    """The service's runs that systemd reports done, oldest first, by invocation ID. (A
    finished oneshot is unloaded at once, and its InvocationID with it: the journal keeps it.)"""
    return [entry["INVOCATION_ID"] for entry in journal("UNIT=addrsync.service", "_PID=1")
            if entry.get("JOB_TYPE") == "start" and entry.get("JOB_RESULT") == "done"]


def run_lines(invocation: str) -> str:
    """What the program printed in one run of the service, as the journal has it."""
    result = run("journalctl", "--no-pager", "-o", "cat", f"_SYSTEMD_INVOCATION_ID={invocation}")
    return result.stdout


def wait_for(predicate, seconds: float, what: str):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up after {seconds:.0f} s waiting for {what}")
        time.sleep(0.2)


def write(path: Path, text: str, mode: int = 0o644) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)


class PackageUnderSystemd(unittest.TestCase):
    maxDiff = None

    def expect_run(self, invocation: str, lines: str) -> None:
        """The run ended well, printed `lines`, as a transient user that is gone now."""
        # The program's lines reach the journal through a stream that may lag behind the exit.
        with contextlib.suppress(AssertionError):
            wait_for(lambda: run_lines(invocation) == lines, 10, "the run's lines")
        self.assertEqual(run_lines(invocation), lines)
        uids = {entry["_UID"] for entry in journal(f"_SYSTEMD_INVOCATION_ID={invocation}")}
        self.assertEqual(len(uids), 1, uids)
        uid = int(uids.pop())
        self.assertTrue(61184 <= uid <= 65519, f"uid {uid} is not a transient one")
        with self.assertRaises(KeyError, msg="the transient user outlived the run"):
            pwd.getpwuid(uid)

    def test_life_of_the_package(self):
        step(f"dpkg -i {PACKAGE.name}")
        run("dpkg", "--install", str(PACKAGE))
        self.assertEqual(run("systemctl", "is-enabled", "addrsync.timer", check=False).stdout,
                         "disabled\n")
        self.assertEqual(show("addrsync.timer", "ActiveState"), "inactive")
        self.assertEqual(show("addrsync.service", "ActiveState"), "inactive")
        info = CONFIG_DIR.stat()
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o700, 0, 0))
        self.assertEqual(os.listdir(CONFIG_DIR), [])
        self.assertTrue(Path("/usr/share/addrsync/env.example").is_file())
        step("installed: timer disabled and inactive, /etc/addrsync empty, root 0700")

        started = run("systemctl", "start", "addrsync.service", check=False)
        self.assertEqual((started.returncode, started.stderr),
                         (1, "Assertion failed on job for addrsync.service.\n"))
        self.assertEqual(show("addrsync.service", "AssertResult"), "no")
        journal = run("journalctl", "--no-pager", "-o", "cat", "-n", "2", "-u",
                      "addrsync.service").stdout
        self.assertEqual(journal, "addrsync.service: Starting requested but asserts failed.\n"
                         "Assertion failed for addrsync.service - Point DNS A records at this "
                         "machine's public IPv4 address.\n")
        step("start without .env: status 1, 'Assertion failed on job for addrsync.service.', "
             "AssertResult=no, the program never ran")

        write(TEST_RUN_DIR / "account.json", json.dumps(ACCOUNT), 0o600)
        run("install", "-m", "0600", "-o", "root", "-g", "root", str(TEST_RUN_DIR / "account.json"),
            str(ENV_FILE))
        with simnet.internet(simnet.Porkbun(KEY, SECRET, ZONES), simnet.text(IP)) as net:
            porkbun = net.sites[simnet.PORKBUN_HOST]
            ca = TEST_RUN_DIR / "ca.pem"
            write(ca, net.pki.trusted.cert_file.read_text())
            (TEST_RUN_DIR / "no-certs").mkdir(exist_ok=True)
            TEST_RUN_DIR.chmod(0o755)
            write(SERVICE_DROP_IN, "[Service]\n"
                  f"Environment=HTTPS_PROXY={net.proxy_url} SSL_CERT_FILE={ca}\n"
                  f"Environment=SSL_CERT_DIR={TEST_RUN_DIR / 'no-certs'} TZ=UTC0\n")
            run("systemctl", "daemon-reload")

            before = finished_runs()
            run("systemctl", "start", "addrsync.service")
            runs = finished_runs()
            self.assertEqual(runs[:-1], before)
            self.expect_run(runs[-1], FIRST_RUN)
            self.assertEqual(net.problems, [])
            self.assertEqual(porkbun.handled, [("retrieve", "example.com"),
                                               ("edit", "example.com"),
                                               ("retrieve", "example.net")])
            step("start with a root-only .env: success as a transient user that is gone "
                 "after the run; journal: " + " | ".join(FIRST_RUN.splitlines())
                 + "; fake: retrieve, edit example.com, retrieve example.net")

            # The shipped calendar fires at every fifth minute: the test's fires within seconds.
            write(TIMER_DROP_IN, "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/10\n"
                  "RandomizedDelaySec=0\nAccuracySec=1s\n")
            run("systemctl", "daemon-reload")
            before = finished_runs()
            run("systemctl", "enable", "--now", "addrsync.timer")
            self.assertTrue(WANTS_LINK.is_symlink())
            wait_for(lambda: len(finished_runs()) > len(before), 40,
                     "the timer to start the service")
            self.expect_run(finished_runs()[len(before)], LATER_RUN)
            self.assertEqual(net.problems, [])
            self.assertEqual(porkbun.handled[3:5], [("retrieve", "example.com"),
                                                    ("retrieve", "example.net")])
            self.assertTrue(STAMP.exists())
            step("timer enabled: it fired, the run found both domains up to date; "
                 f"{STAMP} written")
            # Nothing more before the upgrade: the next calendar run is on January 1st.
            write(TIMER_DROP_IN, "[Timer]\nOnCalendar=\nOnCalendar=*-01-01 00:00:00\n")
            run("systemctl", "daemon-reload")

        step(f"dpkg -i {UPGRADE.name}")
        run("dpkg", "--install", str(UPGRADE))
        version = run("dpkg-query", "-W", "-f=${Version}", "addrsync").stdout
        self.assertTrue(version.endswith("+upgrade1"), version)
        self.assertEqual(run("systemctl", "is-enabled", "addrsync.timer").stdout, "enabled\n")
        self.assertEqual(show("addrsync.timer", "ActiveState"), "active")
        self.assertEqual(ENV_FILE.read_text(), json.dumps(ACCOUNT))
        info = ENV_FILE.stat()
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, 0))
        step(f"upgraded to {version}: timer still enabled and active, .env untouched")

        run("dpkg", "--remove", "addrsync")
        self.assertEqual(run("dpkg-query", "-W", "-f=${db:Status-Status}", "addrsync").stdout,
                         "config-files")
        self.assertEqual(show("addrsync.timer", "ActiveState"), "inactive")
        self.assertEqual(show("addrsync.timer", "LoadState"), "not-found")
        self.assertEqual(ENV_FILE.read_text(), json.dumps(ACCOUNT))
        step("dpkg -r: timer stopped, units gone, /etc/addrsync/.env kept")

        for drop_in in (SERVICE_DROP_IN, TIMER_DROP_IN):
            drop_in.unlink()
            drop_in.parent.rmdir()
        run("dpkg", "--purge", "addrsync")
        owned = run("dpkg", "-S", "addrsync", check=False)
        self.assertEqual((owned.returncode, owned.stdout), (1, ""), owned.stderr)
        self.assertEqual(run("dpkg-query", "-W", "-f=${db:Status-Status}", "addrsync",
                             check=False).stdout, "")
        self.assertFalse(CONFIG_DIR.exists())
        self.assertEqual(sorted(p.name for p in HELPER_STATE.rglob("*addrsync*")), [])
        self.assertFalse(WANTS_LINK.is_symlink())
        self.assertFalse(STAMP.exists())
        step("dpkg -P: dpkg -S finds nothing, no /etc/addrsync, no deb-systemd-helper state, "
             "no timer stamp")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
