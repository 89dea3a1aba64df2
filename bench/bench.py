#!/usr/bin/env python3
"""What one addrsync run costs, against the paced floor and against a curl script.

    bench.py --addrsync BIN [--spacing-ms MS] [--script bench/curl-script.sh] [--runs N]
             [--paced-runs N] [--scenario NAME ...]

Each scenario runs the commands in turn (addrsync, script, addrsync, script, ...) against the
simulated internet of the end-to-end tests, with latency injected at its proxy: three round
trips before each tunnel is granted (TCP, CONNECT, TLS) and one before each answer. After every
run the result is checked (exit 0, no stderr, exact stdout, exactly the expected requests, the
fake's record store as expected), so a command that does less cannot look fast.
The simulated servers and every command run under Debian's own OpenSSL configuration
(bench/openssl.cnf as OPENSSL_CONF), and the servers record each handshake's key exchange group.

Per command it prints median and min-max of wall time, user+sys CPU of the process tree, peak
RSS, tunnels and requests, and wall / floor, where floor = max((3 x hosts + requests) x RTT,
(provider requests - 1) x spacing): what a run that keeps one connection per host, sends its
requests one after the other and keeps the provider's rate limit cannot beat. The fake provider
refuses a request that arrives less than the spacing (--spacing-ms, the build's
ADDRSYNC_PROVIDER_SPACING_MS) after the previous one, as the real API does, and the curl script
sleeps that long before each provider request but the first. Exits 1 when a run gave a wrong
result; targets missed are reported, not fatal.

Two scenarios without latency measure what the program itself costs: "system-bundle", a
typical pass trusting the system's CA certificates and the test CA, as one file (SSL_CERT_FILE)
and as a hashed directory (SSL_CERT_DIR), next to one curl GET trusting the same two; and
"near-cap", one retrieve answer of almost 60 MiB, against a peak RSS of that size plus 32 MiB.
The system-bundle scenario also counts the instructions of both commands with valgrind's
callgrind, a figure that does not move with the machine's speed. "report" measures what the
failure report costs over large answers: the run whose report quotes the answer against one
receiving the same body.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
# Both ends of every handshake run under Debian's own OpenSSL configuration, whatever the host's
# says: the simulated servers in this process (OpenSSL reads the file when simnet first imports
# ssl, below) and every command measured (measure() hands it on).
OPENSSL_CONF = ROOT / "bench" / "openssl.cnf"
os.environ["OPENSSL_CONF"] = str(OPENSSL_CONF)

import simnet  # noqa: E402
from simnet import (ADDRESS_HOST, PORKBUN_HOST, edit_body, edit_path, record,  # noqa: E402
                    retrieve_body, retrieve_path, subdomain_of)

IP = "1.2.3.4"
OLD = "5.6.7.8"
KEY = "pk1_0123456789abcdef0123456789abcdef01234567"
SECRET = "sk1_fedcba9876543210fedcba9876543210fedcba98"
RUN_TIMEOUT = 300.0
# Peak RSS comes from GNU time, not from our own wait4: a child's ru_maxrss starts at the RSS of
# the process that spawned it (exec records the old address space's high-water mark), and this
# one holds the whole simulation. time(1) is small; it reports its child's ru_maxrss, for a
# script the largest of the script and its waited-for descendants. Its own CPU (well under a
# millisecond) is in the CPU column.
PEAK_RSS_OF_CHILD = ["/usr/bin/time", "--format=%M", "--quiet", "--output"]
MIB = 1024.0  # ru_maxrss is in KiB
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
# Instructions executed, counted by callgrind; its own report goes to a file, so that the
# command's stderr stays its own.
CALLGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.MULTILINE)
# The key exchange groups of TLS by their number (IANA's registry), named as OpenSSL names them.
GROUPS = {0x0017: "secp256r1", 0x0018: "secp384r1", 0x0019: "secp521r1", 0x001D: "x25519",
          0x001E: "x448", 0x0100: "ffdhe2048", 0x0101: "ffdhe3072"}
DEBIAN_GROUP = "x25519"  # what a handshake under Debian's configuration agrees on
HELLO_RETRY = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
BODY_CAP = 64 * 1024 * 1024  # the answer body limit of the build
NEAR_CAP = 60 * 1024 * 1024  # the near-cap scenario's retrieve answer stays just under this


# --------------------------------------------------------------------------
# Scenarios: zones, and what a correct run does to them.

@dataclasses.dataclass
class Scenario:
    name: str
    summary: str
    rtt: float  # seconds
    zones: dict[str, list]
    outdated: dict[str, list[str]]  # record ids to be edited, by domain
    # Trust the system's CA certificates and the test CA, as one file (SSL_CERT_FILE) and as a
    # hashed directory (SSL_CERT_DIR), and compare with one curl GET trusting the same two;
    # otherwise the test CA alone, as SSL_CERT_FILE, and an empty SSL_CERT_DIR.
    system_bundle: bool = False
    # Retrieve answers sent as they are instead of the zone's listing, by domain: for answers
    # too large to build on every run. The zone then holds only the records edits may touch.
    answers: dict[str, bytes] = dataclasses.field(default_factory=dict)
    spacing: float = 1.0  # seconds from a provider answer to the next provider request

    @property
    def domains(self) -> list[str]:
        return list(self.zones)

    def expected_requests(self) -> list[tuple]:
        requests = [(ADDRESS_HOST, "GET", "/", b"")]
        for domain, records in self.zones.items():
            requests.append((PORKBUN_HOST, "POST", retrieve_path(domain),
                             retrieve_body(KEY, SECRET)))
            edits = [(PORKBUN_HOST, "POST", edit_path(domain, item["id"]),
                      edit_body(KEY, SECRET, IP, subdomain_of(item["name"], domain)))
                     for item in records if item["id"] in self.outdated[domain]]
            requests += sorted(edits)
        return requests

    def expected_stdout(self) -> list[bytes]:
        lines = [f"SERVER IP: {IP}".encode()]
        for domain, records in self.zones.items():
            lines.append(f"checking {domain}".encode())
            names = sorted(f"UPDATED {item['name']}".encode()
                           for item in records if item["id"] in self.outdated[domain])
            lines += names or [f"{domain} is up to date".encode()]
        return lines

    def expected_zones(self) -> dict[str, list]:
        return {domain: [{**item, "content": IP} if item["id"] in self.outdated[domain] else item
                         for item in records]
                for domain, records in self.zones.items()}

    def round_trip_floor(self) -> float:
        hosts = 2
        return (3 * hosts + len(self.expected_requests())) * self.rtt

    def paced_floor(self) -> float:
        provider_requests = len(self.expected_requests()) - 1
        return max(0, provider_requests - 1) * self.spacing

    def floor(self) -> float:
        return max(self.round_trip_floor(), self.paced_floor())

    @property
    def paced(self) -> bool:
        """Whether the spacing, not the round trips, sets the floor."""
        return self.paced_floor() > self.round_trip_floor()


def a_records(domain: str, count: int, outdated: int, first_id: int) -> list[dict]:
    """`count` A records of `domain`, the first `outdated` of them pointing elsewhere."""
    names = [domain] + [f"host{n:02d}.{domain}" for n in range(1, count)]
    return [record(str(first_id + n), name, OLD if n < outdated else IP)
            for n, name in enumerate(names)]


def spread_scenario(name: str, domains: int, records: int, outdated: int, rtt: float = 0.020,
                    system_bundle: bool = False) -> Scenario:
    zones, stale = {}, {}
    for index in range(domains):
        domain = f"site{index:03d}.example"
        zones[domain] = a_records(domain, records, outdated, 100000 + 1000 * index)
        stale[domain] = [item["id"] for item in zones[domain][:outdated]]
    summary = f"{domains} domains x {records} A records, {outdated} outdated each, " + (
        f"RTT {rtt * 1000:.0f} ms" if rtt else "no latency")
    if system_bundle:
        certificates = SYSTEM_BUNDLE.read_bytes().count(b"-----BEGIN CERTIFICATE-----")
        summary += (f"; trusting {SYSTEM_BUNDLE} ({certificates} certificates) and the test CA,"
                    " as one file and as a hashed directory")
    return Scenario(name, summary, rtt, zones, stale, system_bundle)


def zone_record(domain: str, n: int) -> dict:
    """Record n of a large zone: a tenth A records (the first ten of them outdated), the rest
    AAAA, CNAME, TXT and MX records."""
    host = f"h{n:05d}.{domain}"
    kind = n % 10
    if kind == 0:
        return record(str(5000000 + n), host, OLD if n < 100 else IP)
    if kind in (1, 2, 3):
        return record(str(5000000 + n), host, f"2001:db8::{n:x}", "AAAA")
    if kind in (4, 5):
        return record(str(5000000 + n), host, f"h{n - 1:05d}.{domain}", "CNAME")
    if kind in (6, 7, 8):
        return record(str(5000000 + n), host, f"v=spf1 include:_spf.{domain} ip4:{OLD} -all",
                      "TXT")
    return record(str(5000000 + n), domain, f"mx{n}.{domain}", "MX")


def large_zone() -> Scenario:
    """One domain of 30,000 records, a tenth of them A records, 10 of those outdated."""
    domain = "large.example"
    records = [zone_record(domain, n) for n in range(30000)]
    stale = [item["id"] for item in records if item["type"] == "A" and item["content"] == OLD]
    assert len(stale) == 10
    return Scenario("large-zone", "1 domain x 30,000 records (3,000 A), 10 outdated, no latency",
                    0.0, {domain: records}, {domain: stale})


def near_cap() -> Scenario:
    """One domain whose retrieve answer is just under 60 MiB, records as in the large zone."""
    domain = "huge.example"
    head = b'{"status":"SUCCESS","cloudflare":"disabled","records":['
    parts, size, n = [], len(head) + 2, 0
    while True:
        part = simnet.json.dumps(zone_record(domain, n), separators=(",", ":")).encode()
        if size + len(part) + 1 > NEAR_CAP:
            break
        parts.append(part)
        size += len(part) + 1
        n += 1
    body = head + b",".join(parts) + b"]}"
    assert len(body) <= NEAR_CAP < BODY_CAP
    edited = [zone_record(domain, n) for n in range(0, 100, 10)]
    return Scenario("near-cap", f"1 domain, a {len(body) / 2**20:.1f} MiB retrieve answer "
                    f"({n:,} records, {(n + 9) // 10:,} A), 10 outdated, no latency",
                    0.0, {domain: edited}, {domain: [item["id"] for item in edited]},
                    answers={domain: body})


SCENARIOS = {
    "typical": lambda: spread_scenario("typical", 10, 20, 2),
    "many-domains": lambda: spread_scenario("many-domains", 100, 5, 1),
    "large-zone": large_zone,
    "system-bundle": lambda: spread_scenario("system-bundle", 10, 20, 2, rtt=0.0,
                                             system_bundle=True),
    "near-cap": near_cap,
}


# --------------------------------------------------------------------------
# Which key exchange group each handshake used, as the simulated servers saw it.

class Handshakes:
    """The group of every TLS handshake of the contexts watched, in order: from the ServerHello
    each server sends (TLS 1.3's key_share), or its ServerKeyExchange (TLS 1.2)."""

    def __init__(self):
        self.groups: list[str] = []
        self._lock = threading.Lock()

    def watch(self, context) -> None:
        # The ssl module's message callback: private, but there since Python 3.8.
        context._msg_callback = self._message

    def _message(self, _conn, direction, _version, content_type, msg_type, data) -> None:
        if direction != "write" or content_type != 22:  # handshake messages the server sends
            return
        group = None
        if msg_type == 2 and data[6:38] != HELLO_RETRY:  # ServerHello; a retry is followed by one
            group = key_share_group(data)
        elif msg_type == 12 and data[4:5] == b"\x03":  # ServerKeyExchange of a named group
            group = int.from_bytes(data[5:7], "big")
        if group is not None:
            with self._lock:
                self.groups.append(GROUPS.get(group, f"group 0x{group:04x}"))


def key_share_group(hello: bytes) -> int | None:
    """The group of the key_share extension of the ServerHello `hello` (handshake header
    included), or None when it has none (TLS 1.2)."""
    at = 4 + 2 + 32  # header, legacy version, random
    at += 1 + hello[at] + 2 + 1  # session id, cipher suite, compression
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    while at + 4 <= end:
        kind = int.from_bytes(hello[at:at + 2], "big")
        length = int.from_bytes(hello[at + 2:at + 4], "big")
        if kind == 51:  # key_share
            return int.from_bytes(hello[at + 4:at + 6], "big")
        at += 4 + length
    return None


class WatchedPki(simnet.Pki):
    """The simulation's certificates, those of both hosts issued before any timing, and every
    handshake with them recorded in `handshakes`."""

    def __init__(self):
        super().__init__()
        self.handshakes = Handshakes()
        for host in (ADDRESS_HOST, PORKBUN_HOST):
            self.handshakes.watch(self.trusted.server_context(host))


def group_note(samples: list[Sample]) -> str:
    """The groups of the handshakes of `samples`, counted: "x25519 x 10"."""
    counts: dict[str, int] = {}
    for sample in samples:
        for group in sample.groups:
            counts[group] = counts.get(group, 0) + 1
    return ", ".join(f"{group} x {count}" for group, count in sorted(counts.items())) or "none"


# --------------------------------------------------------------------------
# Running one command and checking what it did.

@dataclasses.dataclass
class Sample:
    wall: float  # seconds
    cpu: float  # seconds, user + sys of the process and its waited-for descendants
    rss: float  # KiB, ru_maxrss of the command (of a script: the largest in its tree)
    tunnels: int
    requests: int
    groups: tuple[str, ...]  # the key exchange group of each TLS handshake, in order


class WrongResult(Exception):
    pass


def measure(net: simnet.Simnet, argv: list[str], env_file: bytes, workroot: Path,
            env: dict[str, str]) -> tuple:
    """Runs `argv` in a fresh directory holding `env_file` as .env, through `net`, with `env`
    added to the harness's environment.

    Returns (Sample, exit code, stdout, stderr, requests). The command runs under Debian's
    OpenSSL configuration (OPENSSL_CONF)."""
    rundir = Path(tempfile.mkdtemp(prefix="run-", dir=workroot))
    workdir = rundir / "cwd"
    workdir.mkdir()
    (workdir / ".env").write_bytes(env_file)
    first_request, first_connect = len(net.requests), len(net.connects)
    handshakes = net.pki.handshakes.groups
    first_handshake = len(handshakes)
    rss_file = rundir / "maxrss"
    with open(rundir / "stdout", "w+b") as out, open(rundir / "stderr", "w+b") as err:
        started = time.perf_counter()
        process = subprocess.Popen([*PEAK_RSS_OF_CHILD, str(rss_file), *argv], cwd=workdir,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=net.environment(rundir, {"OPENSSL_CONF": str(OPENSSL_CONF),
                                                                **env}))
        watchdog = threading.Timer(RUN_TIMEOUT, os.kill, (process.pid, signal.SIGKILL))
        watchdog.start()
        # wait4 reports the child together with every descendant it waited for: the whole
        # tree of a script, CPU summed.
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        watchdog.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
    requests = net.requests[first_request:]
    sample = Sample(wall, usage.ru_utime + usage.ru_stime, float(rss_file.read_text().split()[-1]),
                    len(net.connects) - first_connect, len(requests),
                    tuple(handshakes[first_handshake:]))
    return (sample, process.returncode, (rundir / "stdout").read_bytes(),
            (rundir / "stderr").read_bytes(), requests)


def sorted_updates(lines: list[bytes]) -> list[bytes]:
    """`lines` with each run of UPDATED lines sorted: edit order within a domain is free."""
    result, run = [], []
    for line in lines:
        if line.startswith(b"UPDATED "):
            run.append(line)
            continue
        result += sorted(run) + [line]
        run = []
    return result + sorted(run)


def sorted_edits(requests: list[tuple]) -> list[tuple]:
    result, run = [], []
    for request in requests:
        if request[2].startswith(simnet.API_PREFIX + "edit/"):
            run.append(request)
            continue
        result += sorted(run) + [request]
        run = []
    return result + sorted(run)


def run_pass(net: simnet.Simnet, scenario: Scenario, argv: list[str], workroot: Path,
             env: dict[str, str]) -> Sample:
    """One checked run of a whole pass: fresh record store, exact outcome."""
    porkbun = net.serve(PORKBUN_HOST, simnet.Porkbun(KEY, SECRET, scenario.zones,
                                                      window=scenario.spacing))
    for domain, body in scenario.answers.items():
        porkbun.override("retrieve", domain, 1, simnet.Response(200, body, "application/json"))
    first_problem = len(net.problems)
    env_file = simnet.json.dumps({"secretapikey": SECRET, "apikey": KEY,
                                  "domains": scenario.domains}).encode()
    sample, code, stdout, stderr, requests = measure(net, argv, env_file, workroot, env)
    name = Path(argv[0]).name
    problems = net.problems[first_problem:]
    if code != 0 or stderr or problems:
        raise WrongResult(f"{name}: exit {code}, stderr {stderr[-500:]!r}, problems {problems}")
    if sorted_updates(stdout.splitlines()) != sorted_updates(scenario.expected_stdout()):
        raise WrongResult(f"{name}: unexpected stdout {stdout[:500]!r}")
    if sorted_edits([r.summary() for r in requests]) != scenario.expected_requests():
        raise WrongResult(f"{name}: not exactly the expected requests")
    if porkbun.refused:
        raise WrongResult(f"{name}: {len(porkbun.refused)} requests came too soon for the "
                          "provider's rate limit")
    if porkbun.zones != scenario.expected_zones():
        raise WrongResult(f"{name}: the record store did not end as expected")
    return sample


def run_single_get(net: simnet.Simnet, argv: list[str], workroot: Path,
                   env: dict[str, str]) -> Sample:
    """One checked run of a single curl GET of the address service."""
    sample, code, stdout, stderr, requests = measure(net, argv, b"{}", workroot, env)
    if code != 0 or stderr or stdout != IP.encode() or len(requests) != 1:
        raise WrongResult(f"single curl GET: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
    return sample


def counted(run, argv: list[str], workroot: Path):
    """`run` (run_pass or run_single_get, with its other arguments bound) as a function of the
    network that runs `argv` under callgrind, checked as ever, and returns its instructions and
    its sample."""
    def run_counted(net: simnet.Simnet) -> tuple[int, Sample]:
        descriptor, log = tempfile.mkstemp(prefix="callgrind-", dir=workroot)
        os.close(descriptor)
        sample = run(net, [*CALLGRIND, f"--log-file={log}", *argv])
        found = COLLECTED.search(Path(log).read_text())
        if found is None:
            raise WrongResult(f"callgrind counted nothing for {argv[0]}")
        return int(found.group(1)), sample
    return run_counted


def trust_settings(scenario: Scenario, pki: simnet.Pki,
                   workroot: Path) -> tuple[list[str], dict[str, str]]:
    """curl's trust options and addrsync's environment: the test CA alone; or, for the system
    bundle, the system's certificates and the test CA as one file and as a hashed directory of
    one file each (`openssl rehash`), made on the first call."""
    if not scenario.system_bundle:
        return ["--cacert", str(pki.trusted.cert_file)], {}
    ca_file = workroot / "system-bundle-and-test-ca.pem"
    ca_dir = workroot / "system-certs-and-test-ca"
    if not ca_dir.exists():
        pem = SYSTEM_BUNDLE.read_bytes() + pki.trusted.cert_file.read_bytes()
        ca_file.write_bytes(pem)
        ca_dir.mkdir()
        end = b"-----END CERTIFICATE-----\n"
        for index, block in enumerate(pem.split(end)[:-1]):
            start = block.index(b"-----BEGIN CERTIFICATE-----")
            (ca_dir / f"cert{index:03d}.pem").write_bytes(block[start:] + end)
        subprocess.run(["openssl", "rehash", str(ca_dir)], check=True, capture_output=True,
                       timeout=60)
    return (["--cacert", str(ca_file), "--capath", str(ca_dir)],
            {"SSL_CERT_FILE": str(ca_file), "SSL_CERT_DIR": str(ca_dir)})


def single_get_command(trust: list[str]) -> list[str]:
    return ["curl", "--silent", "--show-error", "--fail-with-body", *trust,
            f"https://{ADDRESS_HOST}/"]


# --------------------------------------------------------------------------
# What a report costs over a large answer: the run whose report quotes the retrieve answer
# against one that receives the same bytes and is refused at their first byte (or, for the
# provider's refusal, reads them as a success), so that the difference is the report.

@dataclasses.dataclass
class ReportCase:
    name: str
    summary: str
    quoted: simnet.Response  # the retrieve answer whose report quotes it
    plain: simnet.Response  # the same body, read to its end and refused at its first byte
    report_start: bytes = b"Response failed with status code: 500 and\nbody: "


def links_page(size: int) -> bytes:
    line = b'<li><a href="https://user@host/page">page</a></li>\n'
    return line * (size // len(line))


def report_cases() -> list[ReportCase]:
    page = b"A" * BODY_CAP
    links = links_page(2 * 2**20)
    message = "://" * (2**20 // 3)
    refusal = simnet.json_answer({"status": "ERROR", "message": message})
    success = simnet.json_answer({"status": "SUCCESS", "message": message, "records": []})
    return [
        ReportCase("error-page", f"a {len(page) / 2**20:.0f} MiB error page, status 500",
                   simnet.Response(500, page), simnet.Response(200, page)),
        ReportCase("links", f"a {len(links) / 2**20:.0f} MiB page of links with logins, status 500",
                   simnet.Response(500, links), simnet.Response(200, links)),
        ReportCase("refusal", "a 1 MiB message of \"://\" with status ERROR (against SUCCESS)",
                   refusal, success,
                   report_start=b"retrieve example.com: the provider answered ERROR: ://"),
    ]


def run_report(pki: simnet.Pki, answer: simnet.Response, argv: list[str],
               workroot: Path) -> tuple[Sample, int, bytes]:
    porkbun = simnet.Porkbun(KEY, SECRET, {"example.com": []})
    porkbun.override("retrieve", "example.com", 1, answer)
    env_file = simnet.json.dumps({"secretapikey": SECRET, "apikey": KEY,
                                  "domains": ["example.com"]}).encode()
    with simnet.internet(porkbun, simnet.text(IP), pki) as net:
        sample, code, _, stderr, _ = measure(net, argv, env_file, workroot, {})
    return sample, code, stderr


def report_cost(addrsync: list[str], runs: int, pki: simnet.Pki, workroot: Path) -> list:
    """CPU of the run whose report quotes a large answer, against the same answer unquoted."""
    checks = []
    print("report cost: CPU (user+sys) of a run whose report quotes the answer, against a run "
          f"receiving the same body without quoting it; median (min-max) of {runs} runs")
    print(f"  {'case':<12} {'quoted: cpu ms':>20} {'unquoted: cpu ms':>20} {'peak RSS MiB':>18}")
    for case in report_cases():
        quoted, plain = [], []
        for index in range(runs + 1):  # the first of each is a warm-up run
            sample, code, stderr = run_report(pki, case.quoted, addrsync, workroot)
            start = stderr.find(b" ", stderr.find(b" ") + 1) + 1  # after the time stamp
            if code != 1 or not stderr[start:].startswith(case.report_start) or \
                    b"more bytes)" not in stderr:
                raise WrongResult(f"report {case.name}: exit {code}, stderr {stderr[:300]!r}")
            other, code, _ = run_report(pki, case.plain, addrsync, workroot)
            if code not in (0, 1):
                raise WrongResult(f"report {case.name}, unquoted: exit {code}")
            if index:
                quoted.append(sample)
                plain.append(other)
        print(f"  {case.name:<12} {spread([s.cpu for s in quoted], 1000, 0):>20} "
              f"{spread([s.cpu for s in plain], 1000, 0):>20} "
              f"{spread([s.rss for s in quoted], 1 / MIB, 1):>18}   {case.summary}")
        extra = median(quoted, "cpu") - median(plain, "cpu")
        checks.append((f"report {case.name}: <= 10 ms CPU over receiving it", extra <= 0.010,
                       f"{extra * 1000:+.0f} ms"))
    print(flush=True)
    return checks


# --------------------------------------------------------------------------
# Reporting.

def spread(values: list[float], scale: float, digits: int) -> str:
    scaled = [value * scale for value in values]
    return (f"{statistics.median(scaled):.{digits}f} "
            f"({min(scaled):.{digits}f}-{max(scaled):.{digits}f})")


def report_row(label: str, samples: list[Sample], floor: float) -> str:
    walls = [s.wall for s in samples]
    ratio = spread([w / floor for w in walls], 1, 3) if floor else "n/a"
    cpu = spread([s.cpu for s in samples], 1000, 0)
    rss = spread([s.rss for s in samples], 1 / MIB, 1)
    tunnels = spread([s.tunnels for s in samples], 1, 0)
    requests = spread([s.requests for s in samples], 1, 0)
    return (f"  {label:<14} {spread(walls, 1000, 0):>20} {cpu:>18} {rss:>18} {tunnels:>12}"
            f" {requests:>14} {ratio:>20}")


HEADER = (f"  {'command':<14} {'wall ms':>20} {'cpu ms':>18} {'peak RSS MiB':>18} {'tunnels':>12}"
          f" {'requests':>14} {'wall/floor':>20}")


def median(samples: list[Sample], field: str) -> float:
    return statistics.median(getattr(s, field) for s in samples)


# --------------------------------------------------------------------------

def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--addrsync", required=True, type=Path)
    parser.add_argument("--script", type=Path, default=ROOT / "bench" / "curl-script.sh")
    parser.add_argument("--spacing-ms", type=int, default=1000,
                        help="the build's ADDRSYNC_PROVIDER_SPACING_MS: the fake provider's "
                             "rate limit")
    parser.add_argument("--runs", type=int, default=5, help="measured runs per command")
    parser.add_argument("--paced-runs", type=int, default=2,
                        help="measured runs per command where the spacing sets the floor, "
                             "without a warm-up run (each takes about the floor)")
    parser.add_argument("--counted-runs", type=int, default=3,
                        help="runs per command under callgrind, where instructions are counted")
    parser.add_argument("--scenario", action="append", choices=[*SCENARIOS, "report"],
                        help="run only these scenarios (default: all); \"report\" is the report"
                             " cost over large answers")
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    addrsync = [str(args.addrsync.resolve())]
    script = [str(args.script.resolve())]
    results, instructions, report_checks = {}, {}, []
    print(f"machine: {os.cpu_count()} CPUs, {cpu_model()}; {runs_note(args.runs)}")
    print(f"OpenSSL: the servers, addrsync and curl under OPENSSL_CONF={OPENSSL_CONF} (Debian's "
          "own configuration); each handshake's key exchange group as the servers saw it")
    print("cpu: user+sys of the process tree; peak RSS: ru_maxrss of the command, for the curl"
          " script its largest process (bash, curl or jq)\n", flush=True)
    pki = WatchedPki()
    workroot = Path(tempfile.mkdtemp(prefix="addrsync-bench-"))
    try:
        for name in args.scenario or [*SCENARIOS, "report"]:
            if name == "report":
                report_checks = report_cost(addrsync, args.runs, pki, workroot)
                continue
            scenario = SCENARIOS[name]()
            scenario.spacing = args.spacing_ms / 1000
            commands = scenario_commands(scenario, addrsync, script, pki, workroot)
            runs = args.paced_runs if scenario.paced and scenario.rtt else args.runs
            results[name] = (scenario, run_scenario(scenario, commands, runs, pki))
            instructions[name] = count_instructions(
                scenario, counted_commands(scenario, addrsync, pki, workroot),
                args.counted_runs, pki)
    except WrongResult as error:
        print(f"bench: wrong result: {error}", file=sys.stderr)
        return 1
    finally:
        pki.close()
        shutil.rmtree(workroot, ignore_errors=True)
    print_targets(results, instructions, report_checks, pki.handshakes.groups)
    return 0


def scenario_commands(scenario: Scenario, addrsync: list[str], script: list[str],
                      pki: simnet.Pki, workroot: Path) -> dict:
    """The commands a scenario measures, by label, each a function of the network."""
    trust, env = trust_settings(scenario, pki, workroot)
    env = {**env, "PROVIDER_SPACING": f"{scenario.spacing:g}"}  # read by the curl script
    single_get = single_get_command(trust)
    commands = {"addrsync": lambda net: run_pass(net, scenario, addrsync, workroot, env)}
    # The script would take minutes over a near-cap answer (jq reads it whole, four times), and
    # as long as addrsync where the spacing sets the pace of both.
    if scenario.name not in ("system-bundle", "near-cap", "many-domains"):
        commands["curl-script"] = lambda net: run_pass(net, scenario, script, workroot, env)
    if scenario.name in ("typical", "system-bundle"):
        commands["single curl GET"] = lambda net: run_single_get(net, single_get, workroot, env)
    return commands


def counted_commands(scenario: Scenario, addrsync: list[str], pki: simnet.Pki,
                     workroot: Path) -> dict:
    """The commands whose instructions a scenario counts, by label, each a function of the
    network giving the count: addrsync and one curl GET in the system-bundle scenario."""
    if not scenario.system_bundle:
        return {}
    trust, env = trust_settings(scenario, pki, workroot)
    return {
        "addrsync": counted(lambda net, argv: run_pass(net, scenario, argv, workroot, env),
                            addrsync, workroot),
        "single curl GET": counted(lambda net, argv: run_single_get(net, argv, workroot, env),
                                   single_get_command(trust), workroot),
    }


def cpu_model() -> str:
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.partition(":")[2].strip()
    return "CPU model unknown"


def runs_note(runs: int) -> str:
    return f"{runs} measured runs per command, interleaved, after one warm-up run each"


def count_instructions(scenario: Scenario, counts: dict, runs: int, pki: simnet.Pki) -> dict:
    """Instructions of each command in `counts`, `runs` checked runs each, interleaved."""
    if not counts:
        return {}
    instructions: dict[str, list[int]] = {label: [] for label in counts}
    samples: dict[str, list[Sample]] = {label: [] for label in counts}
    with simnet.internet(simnet.Porkbun(KEY, SECRET, {}), simnet.text(IP), pki) as net:
        net.latency = scenario.rtt
        for _ in range(runs):
            for label, run in counts.items():
                count, sample = run(net)
                instructions[label].append(count)
                samples[label].append(sample)
    ours, curl = (statistics.median(instructions[label]) for label in counts)
    print(f"  instructions (callgrind, median (min-max) of {runs} runs, millions): " + ", ".join(
        f"{label} {spread(values, 1e-6, 1)}" for label, values in instructions.items())
        + f"; ratio {ours / curl:.3f}")
    print("  their handshakes' groups: " + "; ".join(
        f"{label} {group_note(values)}" for label, values in samples.items()) + "\n", flush=True)
    return instructions


def run_scenario(scenario: Scenario, commands: dict, runs: int, pki: simnet.Pki) -> dict:
    samples: dict[str, list[Sample]] = {label: [] for label in commands}
    with simnet.internet(simnet.Porkbun(KEY, SECRET, {}), simnet.text(IP), pki) as net:
        net.latency = scenario.rtt
        # One unmeasured warm-up run each, unless the spacing sets the pace.
        for label, run in commands.items() if not (scenario.paced and scenario.rtt) else ():
            run(net)
        for _ in range(runs):
            for label, run in commands.items():
                samples[label].append(run(net))
    requests = len(scenario.expected_requests())
    print(f"{scenario.name}: {scenario.summary}; {requests} requests to 2 hosts; floor max("
          f"(3 x 2 + {requests}) x {scenario.rtt * 1000:.0f} ms, ({requests - 1} - 1) x "
          f"{scenario.spacing * 1000:.0f} ms) = {scenario.floor() * 1000:.0f} ms"
          f"; median (min-max) of {runs} runs")
    print(HEADER)
    for label, values in samples.items():
        print(report_row(label, values, scenario.floor() if label != "single curl GET" else 0))
    print("  handshakes' groups: " + "; ".join(
        f"{label} {group_note(values)}" for label, values in samples.items()) + "\n", flush=True)
    return samples


def print_targets(results: dict, instructions: dict, report_checks: list,
                  groups: list[str]) -> None:
    checks = list(report_checks)
    other = sorted({group for group in groups if group != DEBIAN_GROUP})
    checks.append((f"every handshake's group {DEBIAN_GROUP}", bool(groups) and not other,
                   f"{len(groups)} handshakes" + (f", also {', '.join(other)}" if other else "")))
    for name, (scenario, samples) in results.items():
        ours = samples["addrsync"]
        checks.append((f"{name}: tunnels = 2", max(s.tunnels for s in ours) == 2,
                       f"max {max(s.tunnels for s in ours)}"))
        if scenario.rtt:
            ratio = median(ours, "wall") / scenario.floor()
            if name in ("typical", "many-domains"):
                checks.append((f"{name}: wall/floor <= 1.05", ratio <= 1.05, f"{ratio:.3f}"))
        if name == "typical":
            # Both keep the provider's rate limit, so the spacing sets the pace of both.
            speedup = median(samples["curl-script"], "wall") / median(ours, "wall")
            bound = median(samples["curl-script"], "wall") / scenario.floor()
            checks.append(("typical: faster than the paced curl script", speedup > 1,
                           f"{speedup:.2f}x (a client at the floor: {bound:.2f}x)"))
            ours_rss, curl_rss = median(ours, "rss"), median(samples["single curl GET"], "rss")
            checks.append(("typical: peak RSS <= a single curl GET's", ours_rss <= curl_rss,
                           f"{ours_rss / MIB:.1f} vs {curl_rss / MIB:.1f} MiB"))
        if name == "large-zone":
            cpu, rss = median(ours, "cpu"), median(ours, "rss")
            checks.append(("large-zone: CPU < 150 ms", cpu < 0.150, f"{cpu * 1000:.0f} ms"))
            checks.append(("large-zone: peak RSS < 64 MiB", rss < 64 * MIB, f"{rss / MIB:.1f} MiB"))
        if name == "system-bundle":
            curl = samples["single curl GET"]
            cpu, curl_cpu = median(ours, "cpu"), median(curl, "cpu")
            rss, curl_rss = median(ours, "rss"), median(curl, "rss")
            count = statistics.median(instructions[name]["addrsync"])
            curl_count = statistics.median(instructions[name]["single curl GET"])
            checks.append(("system-bundle: instructions <= 0.2x one curl GET's",
                           count <= 0.2 * curl_count,
                           f"{count / curl_count:.3f}x ({count / 1e6:.1f} vs "
                           f"{curl_count / 1e6:.1f} M; CPU {cpu * 1000:.0f} vs "
                           f"{curl_cpu * 1000:.0f} ms)"))
            checks.append(("system-bundle: peak RSS <= one curl GET's",
                           rss <= curl_rss, f"{rss / curl_rss:.3f}x ({rss / MIB:.1f} vs "
                           f"{curl_rss / MIB:.1f} MiB)"))
        if name == "near-cap":
            size = len(next(iter(scenario.answers.values()))) / 2**20  # MiB
            cpu, rss = median(ours, "cpu"), median(ours, "rss") / MIB
            checks.append(("near-cap: peak RSS <= S + 32 MiB", rss <= size + 32,
                           f"{rss:.1f} MiB, bound {size + 32:.1f} MiB (S = {size:.1f} MiB); "
                           f"CPU {cpu * 1000:.0f} ms"))
    print("targets (medians):")
    for label, met, value in checks:
        print(f"  {'met   ' if met else 'MISSED'} {label:<48} {value}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
