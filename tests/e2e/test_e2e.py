#!/usr/bin/env python3
"""End-to-end tests: the built addrsync binaries against the simulated internet.

    test_e2e.py --addrsync BIN --addrsync-short-spacing BIN --addrsync-small-limits BIN
                --addrsync-long-spacing BIN --addrsync-short-idle BIN
                [--addrsync-backstop BIN] [--addrsync-paced BIN]
                [--emulator QEMU] [TestCase.test ...]
    test_e2e.py --list        (one test id per line; needs no binaries)

The first binary is addrsync as configured, spacing provider requests by the
build's setting; the fake provider refuses requests that come sooner. The
others space them by a test build's short spacing (SIMNET_TEST_SPACING_MS),
and the fake's rate limit is set to match, so that the cases of other
behaviour do not wait a second between requests: the short-spacing binary is
otherwise as configured; the small-limits binary has a 65536-byte answer
limit, a 2-second idle limit and an 8-second run limit, so that the limits
can be reached quickly, and its backstop 30 s after the run limit, so that
only the program's own limit can end those cases in time; the backstop binary
is the same with the backstop 2 s after the run limit; the long-spacing binary
has the small limits, that backstop and a 10-second spacing, past its run
limit; the short-idle binary has the 2-second idle limit alone, so that no run
limit can overtake it; the paced binary spaces provider requests by 100 ms
(SIMNET_PACED_SPACING_MS) and has a 24-second run limit. Every binary but the
first backs off 100 ms, 200 ms and 300 ms (SIMNET_TEST_BACKOFF_MS) before
re-sending a request the provider's front refused. The backstop and paced
binaries are optional: the cases that run them are skipped without them.
"""

from __future__ import annotations

import argparse
import atexit
import base64
import datetime
import itertools
import json
import re
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Iterable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import simnet  # noqa: E402
from simnet import (ADDRESS_HOST, PORKBUN_HOST, Cut, EnvFile, Response, Site,  # noqa: E402
                    Streams, edit_body, edit_path, record, redirect, retrieve_body, retrieve_path,
                    text, status_report)

BINARIES: dict[str, str] = {}

IP = "1.2.3.4"
OLD = "5.6.7.8"
KEY = "pk1_KEY_7f3a9c2e"
SECRET = "sk1_SECRET_b81d4e06"
MARKERS = ("pk1_KEY", "sk1_SECRET")  # every credential used here contains one of these

# A fixed local zone away from UTC, so that a report stamped in UTC is caught.
TZ = "XST-5:30"
TZ_OFFSET = datetime.timedelta(hours=5, minutes=30)
STAMP = re.compile(rb"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ")

PARSE_ERROR = "[json.exception.parse_error.101] parse error at "
TYPE_ERROR = "[json.exception.type_error.302] type must be object, but is "
GET_ADDRESS = f'Get "https://{ADDRESS_HOST}/": '
NOT_PUBLIC = GET_ADDRESS + "answer is not a public IPv4 address: "
LIMIT = 65536  # answer limit of the small-limits binary
# How late a run may end after a time limit the program promises, on a loaded 2-core machine,
# under the sanitizers or qemu; it never ends before the limit.
LATE = 10.0
# Seconds between provider requests of every binary but the first (the test build's spacing).
TEST_SPACING = int(os.environ.get("SIMNET_TEST_SPACING_MS", "50")) / 1000
# The back-off step of every binary but the first: a refused request is sent again 1, 2 and 3
# steps after the refusal.
TEST_BACKOFF = int(os.environ.get("SIMNET_TEST_BACKOFF_MS", "100")) / 1000
# The paced binary's spacing; its run limit is 24 s.
PACED_SPACING = int(os.environ.get("SIMNET_PACED_SPACING_MS", "100")) / 1000
PACED_RUN_LIMIT = 24
# The guard of one paced run of hundreds of provider requests: over 5x the 37 s the longest takes
# on 2 cores under the sanitizers.
PACED_RUN_GUARD = 200.0

_pki: simnet.Pki | None = None


def shared_pki() -> simnet.Pki:
    """One pair of CAs per test process: certificates are costly to make."""
    global _pki
    if _pki is None:
        _pki = simnet.Pki()
        atexit.register(_pki.close)
    return _pki


def config(*domains, key: str = KEY, secret: str = SECRET) -> dict:
    return {"secretapikey": secret, "apikey": key, "domains": list(domains)}


def get(path: str = "/", host: str = ADDRESS_HOST) -> tuple:
    return host, "GET", path, b""


def retrieve(domain: str, key: str = KEY, secret: str = SECRET) -> tuple:
    return PORKBUN_HOST, "POST", retrieve_path(domain), retrieve_body(key, secret)


def edit(domain: str, record_id: str, name: str, content: str = IP) -> tuple:
    return PORKBUN_HOST, "POST", edit_path(domain, record_id), edit_body(KEY, SECRET, content, name)


def listing(*records) -> Response:
    """A retrieve answer carrying exactly these records."""
    return simnet.json_answer({"status": "SUCCESS", "cloudflare": "disabled",
                               "records": list(records)})


def post_url(path: str) -> str:
    return f'Post "https://{PORKBUN_HOST}{path}": '


def one_line(shown: str) -> str:
    """`shown` as a report of the program's own quotes it: tabs and line breaks escaped too."""
    return shown.replace("\t", "\\x09").replace("\r", "\\x0d").replace("\n", "\\x0a")


def closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _runs_sorted(items: list, order_free) -> list:
    """`items` with each run of consecutive order-free items sorted."""
    result, run = [], []
    for item in items:
        if order_free(item):
            run.append(item)
            continue
        result += sorted(run) + [item]
        run = []
    return result + sorted(run)


def _is_edit(request: tuple) -> bool:
    return request[2].startswith("/api/json/v3/dns/edit/")


def _is_updated(line: bytes) -> bool:
    return line.startswith(b"UPDATED ")


class E2E(unittest.TestCase):
    maxDiff = None
    # The fake provider's rate limit: the spacing of the binary the cases run.
    WINDOW = TEST_SPACING

    def internet(self, zones: dict | None = None, address: str | Response | Site = IP,
                 key: str = KEY, secret: str = SECRET, window: float | None = None,
                 refusal: simnet.RateRefusal = simnet.RateRefusal.PAGE_503) -> simnet.Simnet:
        answer = text(address) if isinstance(address, str) else address
        porkbun = simnet.Porkbun(key, secret, zones or {}, self.WINDOW if window is None
                                 else window, refusal)
        return simnet.internet(porkbun, answer, shared_pki())

    def run_program(self, net: simnet.Simnet, env_file, env: dict | None = None,
                    small: bool = False, timeout: float = simnet.RUN_GUARD,
                    program: str = "main",
                    **how) -> simnet.RunResult:
        """Runs the program (`program` names one of BINARIES); `how` is passed on to Simnet.run
        (args, wrapper, streams)."""
        if ("small" if small else program) not in BINARIES:
            self.skipTest(f"no {program} binary given")
        binary = BINARIES["small" if small else program]
        return net.run(binary, env_file, {"TZ": TZ, **(env or {})}, timeout, **how)

    def assert_run(self, net: simnet.Simnet, result: simnet.RunResult, stdout: list[str],
                   requests: list[tuple], error: str | bytes | None = None,
                   error_pattern: str | None = None, secrets: tuple[str, ...] = (),
                   connects: list[str] | None = None) -> None:
        """Exact stdout, stderr report, requests and exit status of one run.

        Edits within one domain (and so their UPDATED lines) may come in any order. Each host
        is tunnelled to once, unless `connects` gives the exact tunnels expected."""
        self.assertEqual(net.problems, [], "requests the program should not have sent")
        self.assert_report(result, error, error_pattern)
        expected_out = [line.encode() + b"\n" for line in stdout]
        self.assertEqual(_runs_sorted(result.stdout.splitlines(keepends=True), _is_updated),
                         _runs_sorted(expected_out, _is_updated))
        self.assertEqual(_runs_sorted([r.summary() for r in result.requests], _is_edit),
                         _runs_sorted(list(requests), _is_edit))
        failed = error is not None or error_pattern is not None
        self.assertEqual(result.code, 1 if failed else 0)
        for secret in (*MARKERS, KEY, SECRET, *secrets):
            self.assertNotIn(secret.encode(), result.stdout + result.stderr)
        if connects is not None:
            self.assertEqual(result.connects, connects)
        else:
            self.assertEqual(len(set(result.connects)), len(result.connects),
                             f"a host was tunnelled to more than once: {result.connects}")

    def assert_ended_at_limit(self, result: simnet.RunResult, limit: float) -> None:
        """Ended by a time limit of `limit` seconds: not before it, and at most LATE after."""
        self.assertTrue(limit <= result.elapsed <= limit + LATE,
                        f"ended after {result.elapsed:.1f} s, limit {limit} s")

    def assert_report(self, result: simnet.RunResult, message, pattern) -> None:
        if message is None and pattern is None:
            self.assertEqual(result.stderr, b"")
            return
        stamp = STAMP.match(result.stderr)
        self.assertIsNotNone(stamp, f"stderr does not start with a time stamp: {result.stderr!r}")
        self.assert_local_time(stamp.group(1).decode(), result)
        report = result.stderr[stamp.end():]
        if message is not None:
            expected = message.encode() if isinstance(message, str) else message
            self.assertEqual(report, expected if expected.endswith(b"\n") else expected + b"\n")
        else:
            self.assertTrue(report.endswith(b"\n") and report.count(b"\n") == 1, report)
            self.assertRegex(report[:-1].decode("utf-8", "replace"), rf"\A(?:{pattern})\Z")

    def assert_local_time(self, stamp: str, result: simnet.RunResult) -> None:
        zone = datetime.timezone(TZ_OFFSET)
        seen = datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S").replace(tzinfo=zone)
        earliest = datetime.datetime.fromtimestamp(int(result.started), zone)
        latest = datetime.datetime.fromtimestamp(result.finished + 1, zone)
        self.assertTrue(earliest <= seen <= latest,
                        f"report stamped {stamp}, run was {earliest:%H:%M:%S}-{latest:%H:%M:%S}")


ONE_OUTDATED = {"example.com": [record("1", "www.example.com", OLD)]}
ONE_OUTDATED_OUT = [f"SERVER IP: {IP}", "checking example.com", "UPDATED www.example.com"]
ONE_OUTDATED_REQUESTS = [get(), retrieve("example.com"), edit("example.com", "1", "www")]


class HappyPath(E2E):
    def test_three_domains(self):
        zones = {
            "example.com": [
                record("1001", "example.com", OLD),
                record("1002", "www.example.com", OLD),
                record("1003", "a.b.example.com", OLD),
                record("1004", "*.example.com", OLD),
                record("1005", "current.example.com", IP),
                {"type": "A", "content": IP},  # current, so its name and id are never needed
                record("1006", "padded.example.com", f" {IP}"),  # compared byte for byte
                record("1007", "example.com", "2001:db8::1", "AAAA"),
                {"id": "1008", "name": "alias.example.com", "type": "CNAME"},  # no content
                {**record("1009", "example.com", OLD, "MX"), "content": 10},
                {"type": "TXT", "content": None},
                {"type": "AAAA"},
                record("1010", "lower.example.com", OLD, "a"),
                record("1011", "spaced.example.com", OLD, "A "),
            ],
            "example.net": [record("2001", "home.example.net", IP),
                            record("2002", "example.net", "2001:db8::2", "AAAA")],
            "example.org": [record("3001", "home.example.org", OLD)],
        }
        with self.internet(zones) as net:
            result = self.run_program(net, config("example.com", "example.net", "example.org"))
        edits = {"1001": ("example.com", ""), "1002": ("www.example.com", "www"),
                 "1003": ("a.b.example.com", "a.b"), "1004": ("*.example.com", "*"),
                 "1006": ("padded.example.com", "padded")}
        self.assert_run(net, result, [
            f"SERVER IP: {IP}", "checking example.com",
            *(f"UPDATED {name}" for name, _ in edits.values()),
            "checking example.net", "example.net is up to date",
            "checking example.org", "UPDATED home.example.org",
        ], [
            get(), retrieve("example.com"),
            *(edit("example.com", record_id, sub) for record_id, (_, sub) in edits.items()),
            retrieve("example.net"), retrieve("example.org"), edit("example.org", "3001", "home"),
        ])
        bodies = [request.body for request in result.requests]
        self.assertIn(b'{"apikey":"pk1_KEY_7f3a9c2e","secretapikey":"sk1_SECRET_b81d4e06"}', bodies)
        self.assertIn(b'{"apikey":"pk1_KEY_7f3a9c2e","content":"1.2.3.4","name":"www",'
                      b'"secretapikey":"sk1_SECRET_b81d4e06","ttl":"600","type":"A"}', bodies)
        self.assertEqual([r.header("Content-Type") for r in result.requests],
                         [None] + ["application/json"] * (len(result.requests) - 1))
        self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443"])
        # Lines are out as soon as printed: "checking" before the domain's first request,
        # each UPDATED line before the next edit.
        self.assertEqual([r.stdout_before.count(b"\n") for r in result.requests],
                         [0, 2, 2, 3, 4, 5, 6, 8, 10, 10])
        # Each UPDATED line follows the edit of that very record.
        edited = [r.path.rsplit("/", 1)[1] for r in result.requests if r.path.startswith(
            "/api/json/v3/dns/edit/example.com/")]
        printed = [line[len(b"UPDATED "):].decode() for line in result.stdout.splitlines()
                   if _is_updated(line)][:len(edited)]
        self.assertEqual(printed, [edits[record_id][0] for record_id in edited])

    def test_no_domains(self):
        with self.internet() as net:
            result = self.run_program(net, config())
        self.assert_run(net, result, [f"SERVER IP: {IP}"], [get()])

    def test_same_domain_twice(self):
        with self.internet(ONE_OUTDATED) as net:
            result = self.run_program(net, config("example.com", "example.com"))
        self.assert_run(net, result, ONE_OUTDATED_OUT + ["checking example.com",
                                                         "example.com is up to date"],
                        ONE_OUTDATED_REQUESTS + [retrieve("example.com")])

    def test_domain_case_differs_from_record_names(self):
        zones = {"example.com": [record("1", "example.com", OLD),
                                 record("2", "WWW.Example.com", OLD)]}
        with self.internet(zones) as net:
            result = self.run_program(net, config("Example.COM"))
        self.assert_run(net, result, [
            f"SERVER IP: {IP}", "checking Example.COM", "UPDATED example.com",
            "UPDATED WWW.Example.com",
        ], [get(), retrieve("Example.COM"), edit("Example.COM", "1", ""),
            edit("Example.COM", "2", "WWW")])

    def test_repeated_record_name(self):
        cases = [  # (records named www.example.com, id whose edit is expected)
            ([("1", OLD), ("2", "192.0.2.9")], "2"),  # the later id wins
            ([("1", IP), ("2", OLD)], "2"),
            ([("1", OLD), ("2", IP)], "1"),
        ]
        for contents, edited in cases:
            records = [record(record_id, "www.example.com", content)
                       for record_id, content in contents]
            with self.subTest(contents=contents), self.internet({"example.com": records}) as net:
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT, [
                    get(), retrieve("example.com"), edit("example.com", edited, "www")])

    def test_credentials_needing_escapes(self):
        key = 'pk1_KEY<>&"\\/\u2028\u2029\b\f\n\r\t\x01\x1f é😀'
        secret = "sk1_SECRET</script>&amp;"
        retrieve_bytes = (r'{"apikey":"pk1_KEY\u003c\u003e\u0026\"\\/\u2028\u2029\b\f\n\r\t'
                          r'\u0001\u001f é😀","secretapikey":"sk1_SECRET\u003c/script\u003e'
                          r'\u0026amp;"}').encode()
        edit_bytes = (r'{"apikey":"pk1_KEY\u003c\u003e\u0026\"\\/\u2028\u2029\b\f\n\r\t'
                      r'\u0001\u001f é😀","content":"1.2.3.4","name":"a\u0026b",'
                      r'"secretapikey":"sk1_SECRET\u003c/script\u003e\u0026amp;","ttl":"600",'
                      r'"type":"A"}').encode()
        zones = {"example.com": [record("1", "a&b.example.com", OLD)]}
        spellings = {  # the same .env content, escaped as little or as much as JSON allows
            "raw": json.dumps(config("example.com", key=key, secret=secret),
                              ensure_ascii=False).encode(),
            "escaped": json.dumps(config("example.com", key=key, secret=secret)).encode(),
        }
        for spelling, env_file in spellings.items():
            with self.subTest(spelling), self.internet(zones, key=key, secret=secret) as net:
                result = self.run_program(net, env_file)
                self.assert_run(net, result, [
                    f"SERVER IP: {IP}", "checking example.com", "UPDATED a&b.example.com",
                ], [get(), (PORKBUN_HOST, "POST", "/api/json/v3/dns/retrieve/example.com",
                            retrieve_bytes),
                    (PORKBUN_HOST, "POST", "/api/json/v3/dns/edit/example.com/1", edit_bytes)],
                    secrets=(key, secret))

    def test_domains_needing_percent_encoding(self):
        domains = [  # (domain as configured, path segment on the wire)
            ("münchen.example", "m%C3%BCnchen.example"),
            ("a b/c?d#e", "a%20b%2Fc%3Fd%23e"),
            ("100%.example", "100%25.example"),
            ('quote"back\\slash', "quote%22back%5Cslash"),
            ("[v6]{x}|^`<>", "%5Bv6%5D%7Bx%7D%7C%5E%60%3C%3E"),
            ("-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"),
            (".", "%2E"),
            ("..", "%2E%2E"),
            ("...", "..."),
            ("", ""),
        ]
        zones = {domain: [] for domain, _ in domains}
        zones["a b/c?d#e"] = [record("4242", "www.a b/c?d#e", OLD)]
        with self.internet(zones) as net:
            result = self.run_program(net, config(*(domain for domain, _ in domains)))
        stdout, requests = [f"SERVER IP: {IP}"], [get()]
        for domain, segment in domains:
            stdout.append(f"checking {domain}")
            requests.append((PORKBUN_HOST, "POST", f"/api/json/v3/dns/retrieve/{segment}",
                             retrieve_body(KEY, SECRET)))
            if zones[domain]:
                stdout.append(f"UPDATED www.{domain}")
                requests.append((PORKBUN_HOST, "POST", f"/api/json/v3/dns/edit/{segment}/4242",
                                 edit_body(KEY, SECRET, IP, "www")))
            else:
                stdout.append(f"{domain} is up to date")
        self.assert_run(net, result, stdout, requests)


class AddressAnswer(E2E):
    def test_accepted(self):
        cases = [  # (answer body, address it stands for)
            (b"1.2.3.4", IP),
            (b"1.2.3.4\n", IP),
            (b" 1.2.3.4 \r\n", IP),
            (b"\t\r\n1.2.3.4\n\n", IP),
            (b"1.0.0.0", "1.0.0.0"),
            (b"126.255.255.255", "126.255.255.255"),
            (b"128.0.0.0", "128.0.0.0"),
            (b"169.253.255.255", "169.253.255.255"),
            (b"169.255.0.0", "169.255.0.0"),
            (b"223.255.255.255", "223.255.255.255"),
            (b"100.63.255.255", "100.63.255.255"),
            (b"172.32.0.1", "172.32.0.1"),
            (b"198.20.0.1", "198.20.0.1"),
        ]
        for body, address in cases:
            with self.subTest(body=body), self.internet(ONE_OUTDATED, text(body)) as net:
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, [f"SERVER IP: {address}", *ONE_OUTDATED_OUT[1:]], [
                    get(), retrieve("example.com"), edit("example.com", "1", "www", address)])

    def test_rejected(self):
        cases = [  # (answer body, how the report quotes it)
            (b"<html><body>1.2.3.4</body></html>", "<html><body>1.2.3.4</body></html>"),
            (b"", ""),
            (b"  \n", r"  \x0a"),
            (b"1.2.3", "1.2.3"),
            (b"1.2.3.4.5", "1.2.3.4.5"),
            (b"01.2.3.4", "01.2.3.4"),
            (b"1.2.3.04", "1.2.3.04"),
            (b"256.1.1.1", "256.1.1.1"),
            (b"1.2.3.256", "1.2.3.256"),
            (b"1000.1.1.1", "1000.1.1.1"),
            (b"0.0.0.0", "0.0.0.0"),
            (b"0.1.2.3", "0.1.2.3"),
            (b"127.0.0.1", "127.0.0.1"),
            (b"127.255.255.254", "127.255.255.254"),
            (b"169.254.1.1", "169.254.1.1"),
            (b"224.0.0.1", "224.0.0.1"),
            (b"239.255.255.255", "239.255.255.255"),
            (b"240.0.0.1", "240.0.0.1"),
            (b"255.255.255.255", "255.255.255.255"),
            # Private, shared (carrier-grade NAT), benchmarking and documentation addresses are
            # never written into public DNS.
            (b"10.1.2.3", "10.1.2.3"),
            (b"172.16.5.4", "172.16.5.4"),
            (b"192.168.1.10", "192.168.1.10"),
            (b"100.64.1.2", "100.64.1.2"),
            (b"198.18.0.1", "198.18.0.1"),
            (b"192.0.0.9", "192.0.0.9"),
            (b"192.0.2.1", "192.0.2.1"),
            (b"198.51.100.1", "198.51.100.1"),
            (b"203.0.113.7", "203.0.113.7"),
            (b"1.2.3.4 5", "1.2.3.4 5"),
            (b"1..2.3", "1..2.3"),
            (b"1.2.3.", "1.2.3."),
            (b".1.2.3", ".1.2.3"),
            (b"+1.2.3.4", "+1.2.3.4"),
            (b"1.2.3.-4", "1.2.3.-4"),
            (b"0x1.2.3.4", "0x1.2.3.4"),
            ("１.2.3.4".encode(), r"\xef\xbc\x91.2.3.4"),
            (b" 127.0.0.1\r\n", r" 127.0.0.1\x0d\x0a"),  # quoted as received, not trimmed
            (b"1.2.3.4\n1.2.3.5\n", r"1.2.3.4\x0a1.2.3.5\x0a"),
            (b'say "hi" \\o/ \xff\x00\x7f\t', r'say \"hi\" \\o/ \xff\x00\x7f\x09'),
            (b"1234567890" * 10, "1234567890" * 6 + "1234"),  # only the first 64 bytes
            ("é".encode() * 40, r"\xc3\xa9" * 32),
        ]
        for body, quoted in cases:
            with self.subTest(body=body), self.internet(ONE_OUTDATED, text(body)) as net:
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, [], [get()], f'{NOT_PUBLIC}"{quoted}"')

    def test_status(self):
        cases = [  # (status, body, report; None: accepted)
            (200, IP.encode(), None),
            (299, IP.encode(), None),
            (300, IP.encode(), status_report(300, IP)),
            (404, b"", status_report(404, "")),
            (500, b"oops\n", status_report(500, "oops\n")),
            (503, b"line one\nline two\r\n\tthree",
             status_report(503, "line one\nline two\r\n\tthree")),
            (502, b"bad\x00gate\xffway", status_report(502, r"bad\x00gate\xffway")),
        ]
        for status, body, report in cases:
            with (self.subTest(status=status, body=body),
                  self.internet(ONE_OUTDATED, Response(status, body)) as net):
                result = self.run_program(net, config("example.com"))
                if report is None:
                    self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)
                else:
                    self.assert_run(net, result, [], [get()], report)

    def test_large_answer_within_production_limit(self):
        body = b" " * 200_000 + IP.encode()
        with self.internet(ONE_OUTDATED, text(body)) as net:
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)


class EnvFileContent(E2E):
    def test_rejected_before_any_request(self):
        def parse_error(where_and_what: str) -> str:
            return PARSE_ERROR + where_and_what

        cases = [  # (.env, report)
            (EnvFile.MISSING, "open .env: No such file or directory"),
            (EnvFile.DIRECTORY, "read .env: Is a directory"),
            (EnvFile.FIFO, "open .env: not a regular file"),
            (EnvFile.ENDLESS, "open .env: not a regular file"),
            (b" " * (1024 * 1024 + 1), "read .env: larger than 1048576 bytes"),
            (json.dumps(config("example.com")).encode() + b"\0 and then anything",
             parse_error("line 1, column 98: syntax error while parsing value - invalid literal; "
                         "expected end of input")),
            (b"", parse_error("line 1, column 1: syntax error while parsing value - unexpected "
                              "end of input; expected '[', '{', or a literal")),
            (b"{x", parse_error("line 1, column 2: syntax error while parsing object key - "
                                "invalid literal; expected string literal")),
            (b'{"apikey": "pk1_KEY_7f3a9c2e", "secretapikey": sk1_SECRET_b81d4e06, '
             b'"domains": []}',
             parse_error("line 1, column 48: syntax error while parsing value - invalid literal")),
            (b'{"secretapikey": "x\'; expected sk1_SECRET_b81d4e06',
             parse_error("line 1, column 51: syntax error while parsing value - invalid string: "
                         "missing closing quote")),
            (b'{\n  "apikey": "pk1_KEY_7f3a9c2e",\n  "secretapikey": "sk1_SECRET_b81d4e06\\q"\n}',
             parse_error("line 3, column 40: syntax error while parsing value - invalid string: "
                         "forbidden character after backslash")),
            (b'{"secretapikey": "sk1_SECRET\x01"}',
             parse_error("line 1, column 29: syntax error while parsing value - invalid string: "
                         "control character U+0001 (SOH) must be escaped to \\u0001")),
            (b'{"secretapikey": "sk1_SECRET\xff"}',
             parse_error("line 1, column 29: syntax error while parsing value - invalid string: "
                         "ill-formed UTF-8 byte")),
            (b'{"apikey": "pk1_KEY_7f3a9c2e",}',
             parse_error("line 1, column 31: syntax error while parsing object key - unexpected "
                         "'}'; expected string literal")),
            (b'{"secretapikey": "sk1_SECRET_b81d4e06", "apikey": "pk1_KEY_7f3a9c2e", '
             b'"domains": []} sk1_SECRET',
             parse_error("line 1, column 86: syntax error while parsing value - invalid literal; "
                         "expected end of input")),
            (b'{"secretapikey": "sk1_SECRET_b81d4e06", "apikey": "pk1_KEY_7f3a9c2e", '
             b'"domains": []} {}',
             parse_error("line 1, column 86: syntax error while parsing value - unexpected '{'; "
                         "expected end of input")),
            (b"[]", TYPE_ERROR + "array"),
            (b'"sk1_SECRET"', TYPE_ERROR + "string"),
            (b"42", TYPE_ERROR + "number"),
            (b"-1.5e3", TYPE_ERROR + "number"),
            (b"true", TYPE_ERROR + "boolean"),
            (b"null", '.env: "secretapikey" must be a string'),
            ({}, '.env: "secretapikey" must be a string'),
            ({"apikey": KEY, "domains": []}, '.env: "secretapikey" must be a string'),
            ({"SecretApiKey": SECRET, "apikey": KEY, "domains": []},
             '.env: "secretapikey" must be a string'),
            ({"secretapikey": 7, "apikey": KEY, "domains": []},
             '.env: "secretapikey" must be a string'),
            ({"secretapikey": None, "apikey": KEY, "domains": []},
             '.env: "secretapikey" must be a string'),
            ({"secretapikey": SECRET, "domains": []}, '.env: "apikey" must be a string'),
            ({"secretapikey": SECRET, "ApiKey": KEY, "domains": []},
             '.env: "apikey" must be a string'),
            ({"secretapikey": SECRET, "apikey": [KEY], "domains": []},
             '.env: "apikey" must be a string'),
            ({"secretapikey": SECRET, "apikey": KEY}, '.env: "domains" must be an array'),
            ({"secretapikey": SECRET, "apikey": KEY, "domains": "example.com"},
             '.env: "domains" must be an array'),
            ({"secretapikey": SECRET, "apikey": KEY, "domains": {"1": "example.com"}},
             '.env: "domains" must be an array'),
            ({"secretapikey": SECRET, "apikey": KEY, "domains": None},
             '.env: "domains" must be an array'),
        ]
        for env_file, report in cases:
            with self.subTest(env_file=env_file), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, env_file)
                self.assert_run(net, result, [], [], report)
                self.assertEqual(result.connects, [])

    def test_faulty_domain_entry_after_good_ones(self):
        cases = [  # (domains, number of the faulty entry)
            (["example.com", 7, "example.org"], 2),
            (["example.com", "example.com", None], 3),
            (["example.com", ["example.org"]], 2),
        ]
        for domains, entry in cases:
            with self.subTest(domains=domains), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config(*domains))
                stdout, requests = list(ONE_OUTDATED_OUT), list(ONE_OUTDATED_REQUESTS)
                if entry == 3:
                    stdout += ["checking example.com", "example.com is up to date"]
                    requests.append(retrieve("example.com"))
                self.assert_run(net, result, stdout, requests,
                                f'.env: "domains" entry {entry} must be a string')

    def test_accepted_variants(self):
        good = json.dumps(config("example.com")).encode()
        cases = {
            "extra members": json.dumps({**config("example.com"), "comment": "x", "ttl": 5,
                                         "domain": ["example.org"]}).encode(),
            "later duplicate wins": (b'{"apikey": "pk1_KEY_wrong", "secretapikey": "sk1_SECRET_x",'
                                     b' "domains": ["nowhere.example"], ' + good[1:]),
            "white space around": b"\n\t \r\n" + good + b"\n\n",
            "exactly the largest size read": good.ljust(1024 * 1024),
            "members in another order": json.dumps(
                {"domains": ["example.com"], "apikey": KEY, "secretapikey": SECRET}).encode(),
        }
        for name, env_file in cases.items():
            with self.subTest(name), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, env_file)
                self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)


class ProviderFailure(E2E):
    def test_wrong_credentials(self):
        wrong = "sk1_SECRET_not_this_one"
        with self.internet(ONE_OUTDATED) as net:
            result = self.run_program(net, config("example.com", secret=wrong))
        self.assert_run(net, result, [f"SERVER IP: {IP}", "checking example.com"],
                        [get(), retrieve("example.com", secret=wrong)],
                        status_report(400, '{"status":"ERROR","message":"Invalid API key. (002)"}'),
                        secrets=(wrong,))

    def test_unusable_retrieve_answers(self):
        www = record("1", "www.example.com", OLD)  # outdated, never edited: the scan fails first
        outside = 'retrieve example.com: record 2 name is outside the domain'
        retrieve_parse_error = "retrieve example.com: " + PARSE_ERROR
        retrieve_type_error = "retrieve example.com: " + TYPE_ERROR
        cases = [  # (answer, report)
            (text(b"<html><body>502 Bad Gateway</body></html>"),
             retrieve_parse_error + "line 1, column 1: syntax error while parsing value - invalid literal"),
            (text(b""), retrieve_parse_error + "line 1, column 1: syntax error while parsing value - "
                                      "unexpected end of input; expected '[', '{', or a literal"),
            (text(b'{"status":"SUCCESS","records":['),
             retrieve_parse_error + "line 1, column 32: syntax error while parsing value - unexpected end "
                           "of input; expected '[', '{', or a literal"),
            (text(b'{"status":"SUCCESS"}\n{"records":[]}'),
             retrieve_parse_error + "line 2, column 1: syntax error while parsing value - unexpected '{'; "
                           "expected end of input"),
            (text(b'{"status":"SUCCESS","records":[]}\0 trailing'),
             retrieve_parse_error + "line 1, column 34: syntax error while parsing value - "
                                    "invalid literal; expected end of input"),
            # Refused by the reader as by nlohmann/json before it, beside a refusal or not.
            (text(b'{"status":"ERROR","message":"locked","retry_after":1e999}'),
             "retrieve example.com: [json.exception.out_of_range.406] number overflow parsing"),
            (text(b'{"status":"ERROR","message":"bad name \\ud83d."}'),
             retrieve_parse_error + "line 1, column 45: syntax error while parsing value - invalid "
                                    "string: surrogate U+D800..U+DBFF must be followed by "
                                    "U+DC00..U+DFFF"),
            (text(b"[]"), retrieve_type_error + "array"),
            (text(b'"SUCCESS"'), retrieve_type_error + "string"),
            (text(b"null"), 'retrieve example.com: "records" is not an array'),
            (text(b'{"status":"SUCCESS"}'), 'retrieve example.com: "records" is not an array'),
            (text(b'{"records":{}}'), 'retrieve example.com: "records" is not an array'),
            (text(b'{"records":"none"}'), 'retrieve example.com: "records" is not an array'),
            (text(b'{"records":null}'), 'retrieve example.com: "records" is not an array'),
            (listing(www, "www.example.com"), "retrieve example.com: record 2 is not an object"),
            (listing(www, None), "retrieve example.com: record 2 is not an object"),
            (listing(www, {"id": "2", "name": "x.example.com", "content": OLD}),
             'retrieve example.com: record 2 has no string "type"'),
            (listing(www, {**record("2", "x.example.com", OLD), "type": 1}),
             'retrieve example.com: record 2 has no string "type"'),
            (listing(record("7", "example.com", "::1", "AAAA"), {"type": "MX"},
                     {"type": "A", "name": "x.example.com", "id": "3"}),
             'retrieve example.com: record 3 has no string "content"'),
            (listing(www, {**record("2", "x.example.com", OLD), "content": None}),
             'retrieve example.com: record 2 has no string "content"'),
            (listing(www, {"type": "A", "content": OLD, "id": "2"}),
             'retrieve example.com: record 2 has no string "name"'),
            (listing(www, {**record("2", "x.example.com", OLD), "name": ["x"]}),
             'retrieve example.com: record 2 has no string "name"'),
            (listing(www, {**record("2", "x.example.com", OLD), "id": 2}),
             'retrieve example.com: record 2 has no string "id"'),
            (listing(www, record("2", "www.example.org", OLD)), outside),
            (listing(www, record("2", "xexample.com", OLD)), outside),
            (listing(www, record("2", ".example.com", OLD)), outside),
            (listing(www, record("2", "example.com.", OLD)), outside),
            (listing(www, record("2", "com", OLD)), outside),
            (listing(www, record("2", "", OLD)), outside),
        ]
        for answer, report in cases:
            with self.subTest(answer=answer.body), self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, answer)
                result = self.run_program(net, config("example.com", "example.org"))
                self.assert_run(net, result, [f"SERVER IP: {IP}", "checking example.com"],
                                [get(), retrieve("example.com")], report)

    def test_second_edit_of_a_domain_fails(self):
        names = {"1": "www.example.com", "2": "mail.example.com", "3": "ftp.example.com"}
        zones = {"example.com": [record(record_id, name, OLD) for record_id, name in names.items()],
                 "example.org": [record("4", "example.org", OLD)]}
        failure = Response(500, b'{"status":"ERROR","message":"Edit failed."}', "application/json")
        with self.internet(zones) as net:
            porkbun = net.sites[PORKBUN_HOST]
            porkbun.override("edit", "example.com", 2, failure)
            result = self.run_program(net, config("example.com", "example.org"))
        # Edits may come in any order: take the two the program chose to send first.
        sent = [request.path.rsplit("/", 1)[1] for request in result.requests[2:]]
        self.assertEqual(len(sent), 2, sent)
        first, failed = sent
        self.assertEqual(len({first, failed} & set(names)), 2, sent)
        self.assert_run(net, result, [
            f"SERVER IP: {IP}", "checking example.com", f"UPDATED {names[first]}",
        ], [get(), retrieve("example.com"),
            edit("example.com", first, names[first].split(".")[0]),
            edit("example.com", failed, names[failed].split(".")[0])],
            status_report(500, '{"status":"ERROR","message":"Edit failed."}'))
        # The first edit stays made; the failed one and the one never sent leave their records,
        # and the later domain is not touched.
        self.assertEqual({item["id"]: item["content"] for item in porkbun.zones["example.com"]},
                         {record_id: IP if record_id == first else OLD for record_id in names})
        self.assertEqual(porkbun.zones["example.org"], zones["example.org"])

    def test_later_domain_fails_after_earlier_edits(self):
        zones = {"example.com": [record("1", "www.example.com", OLD),
                                 record("2", "example.com", OLD)],
                 "example.net": [record("3", "example.net", OLD)]}  # never reached
        with self.internet(zones) as net:
            result = self.run_program(net, config("example.com", "example.org", "example.net"))
        self.assert_run(net, result, [
            f"SERVER IP: {IP}", "checking example.com", "UPDATED www.example.com",
            "UPDATED example.com", "checking example.org",
        ], [get(), retrieve("example.com"), edit("example.com", "1", "www"),
            edit("example.com", "2", ""), retrieve("example.org")],
            status_report(400, '{"status":"ERROR","message":"Domain is not opted in to API '
                               'access."}'))

    def test_retrieve_exchange_fails(self):
        with self.internet(ONE_OUTDATED) as net:
            net.refuse_connect[PORKBUN_HOST] = 403
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, [f"SERVER IP: {IP}", "checking example.com"], [get()],
                        post_url("/api/json/v3/dns/retrieve/example.com")
                        + "CONNECT tunnel failed, response 403")
        self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443"])


class TrustLocations:
    """CA files and hashed CA directories made for one test, and removed after it."""

    def __init__(self, test: unittest.TestCase):
        self.work = Path(tempfile.mkdtemp(prefix="trust-"))
        test.addCleanup(shutil.rmtree, self.work, True)
        self._serial = itertools.count()

    def bundle(self, *certs: Path) -> Path:
        path = self.work / f"bundle{next(self._serial)}.pem"
        path.write_bytes(b"".join(cert.read_bytes() for cert in certs))
        return path

    def directory(self, *certs: Path, fifo: str | None = None,
                  files: dict[str, bytes] | None = None) -> Path:
        """A hashed directory of `certs`, with a FIFO nobody writes named `fifo` if given, and
        `files` (name: content) besides."""
        path = simnet.hashed_dir(self.work / f"dir{next(self._serial)}", certs)
        if fifo is not None:
            os.mkfifo(path / fifo)
        for file_name, content in (files or {}).items():
            (path / file_name).write_bytes(content)
        return path

    def fifo(self) -> Path:
        path = self.work / f"fifo{next(self._serial)}.pem"
        os.mkfifo(path)  # nobody ever writes it
        return path

    @staticmethod
    def env(ca_file: Path | None, ca_dir: Path) -> dict:
        """SSL_CERT_FILE (unset for None: the system's bundle) and SSL_CERT_DIR."""
        return {"SSL_CERT_FILE": ca_file and str(ca_file), "SSL_CERT_DIR": str(ca_dir)}


def _der_item(der: bytes, at: int) -> tuple[int, int]:
    """(start of the contents, end) of the DER item at byte `at`."""
    length, start = der[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(der[start:start + count], "big"), start + count
    return start, start + length


def _pem(der: bytes) -> bytes:
    body = base64.encodebytes(der)
    return b"-----BEGIN CERTIFICATE-----\n" + body + b"-----END CERTIFICATE-----\n"


def many_certs(cert_file: Path, name: str, count: int, same_name: bool) -> Iterable[bytes]:
    """`count` PEM certificates made from `cert_file`, whose common name is `name`, by changing
    its bytes in place: with `same_name` its serial number (the name and key stay, the signature
    no longer fits), else the last five letters of its name, in subject and issuer alike. Nothing
    here signs, so thousands take a second; the program decodes them all the same."""
    der = ssl.PEM_cert_to_DER_cert(cert_file.read_text())
    tbs = _der_item(der, 0)[0]
    at = _der_item(der, tbs)[0]
    if der[at] == 0xA0:  # the version comes first
        at = _der_item(der, at)[1]
    serial_start, serial_end = _der_item(der, at)
    old = name.encode()
    for n in range(count):
        if same_name:  # a positive number of the same length, in DER's shortest form
            serial = b"\x01" + n.to_bytes(serial_end - serial_start - 1, "big")
            yield _pem(der[:serial_start] + serial + der[serial_end:])
        else:
            yield _pem(der.replace(old, old[:-5] + f"{n:05d}".encode()))


UNKNOWN_ISSUER = "SSL certificate problem: unable to get local issuer certificate"


class Exchange(E2E):
    def assert_trust_outcome(self, net: simnet.Simnet, result: simnet.RunResult, outcome,
                             tunnels_to_failure: list[str]) -> None:
        """`outcome`: None for the whole pass done, a report for the address lookup (after
        `tunnels_to_failure`), or ("retrieve", report) for a run that ends at the first provider
        request."""
        if outcome is None:
            self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)
        elif isinstance(outcome, tuple):
            self.assert_run(net, result, ONE_OUTDATED_OUT[:2], [get()],
                            post_url(retrieve_path("example.com")) + outcome[1])
        else:
            self.assert_run(net, result, [], [], GET_ADDRESS + outcome,
                            connects=tunnels_to_failure)

    def test_trust_store(self):
        """Where trust comes from, and the chains it must prove: the CA file is decoded only when
        the directories cannot settle a chain. Loading everything up front, as libcurl does, is
        compared in tests/unit/trust_store_test.cpp."""
        pki = shared_pki()
        trusted, untrusted = pki.trusted.cert_file, pki.untrusted.cert_file
        intermediate, impostor = pki.intermediate.cert_file, pki.impostor.cert_file
        made = TrustLocations(self)
        bundle, directory, trust = made.bundle, made.directory, made.env
        missing, fifo, empty = made.work / "missing.pem", made.fifo(), made.bundle()
        a_directory = directory(trusted)
        name = simnet.subject_hash(trusted)
        expired = "SSL certificate problem: certificate has expired"
        another_name = ("SSL: no alternative certificate subject name matches target host "
                        f"name '{ADDRESS_HOST}'")

        def unusable(path: Path) -> str:
            return f"error setting certificate file: {path}"

        both, provider = (ADDRESS_HOST, PORKBUN_HOST), (PORKBUN_HOST,)
        # (case, environment changes, fault and the hosts showing it, outcome; see
        # assert_trust_outcome)
        cases = [
            ("CA only in the file", trust(bundle(trusted), directory()), None, None),
            ("CA only in the directory", trust(bundle(untrusted), directory(trusted)), None,
             None),
            ("CA only in the directory, the system bundle as the file",
             trust(None, directory(trusted)), None, None),
            ("CA in both", trust(bundle(trusted), directory(trusted)), None, None),
            ("unknown CA", trust(bundle(trusted), directory(trusted)), ("foreign", both),
             UNKNOWN_ISSUER),
            ("CURL_CA_BUNDLE is not read",
             {**trust(bundle(untrusted), directory()), "CURL_CA_BUNDLE": str(bundle(trusted))},
             None, UNKNOWN_ISSUER),
            ("expired leaf, CA in the file", trust(bundle(trusted), directory()),
             ("expired", both), expired),
            ("expired leaf, CA in the directory", trust(bundle(untrusted), directory(trusted)),
             ("expired", both), expired),
            ("wrong host name", trust(bundle(untrusted), directory(trusted)),
             ("another name", both), another_name),
            ("intermediate not sent, in the file, the root in the directory",
             trust(bundle(intermediate), directory(trusted)), ("intermediate", both), None),
            ("intermediate not sent, in the directory, the root in the file",
             trust(bundle(trusted), directory(intermediate)), ("intermediate", both), None),
            ("intermediate not sent by the provider only, in the file",
             trust(bundle(intermediate), directory(trusted)), ("intermediate", provider), None),
            ("intermediate not sent and held nowhere",
             trust(bundle(trusted), directory(trusted)), ("intermediate", both),
             UNKNOWN_ISSUER),
            ("same name, the right key only in the file",
             trust(bundle(trusted), directory(impostor)), None, None),
            # With everything loaded, OpenSSL would take a name it has in the file's
            # certificates from there alone.
            ("same name, the right key only in the directory",
             trust(bundle(impostor), directory(trusted)), None, None),
            ("file missing", trust(missing, directory(trusted)), None, unusable(missing)),
            ("file a FIFO nobody writes", trust(fifo, directory(trusted)), None, unusable(fifo)),
            ("file a directory", trust(a_directory, directory(trusted)), None,
             unusable(a_directory)),
            ("file without certificates, not needed", trust(empty, directory(trusted)), None,
             None),
            ("file without certificates, needed for the provider",
             trust(empty, directory(trusted)), ("intermediate", provider),
             ("retrieve", unusable(empty))),
            ("a FIFO in the directory under the CA's hashed name",
             trust(bundle(trusted), directory(fifo=f"{name}.0")), None, None),
            ("a FIFO in the directory after the CA, under its hashed name",
             trust(bundle(trusted), directory(trusted, fifo=f"{name}.1")), None, None),
            ("a FIFO in the directory under another name",
             trust(bundle(untrusted), directory(trusted, fifo="never-read.pem")), None, None),
            # As OpenSSL's lookup, the next file is read whatever the one before held.
            ("junk under the CA's hashed name, the CA after it",
             trust(bundle(untrusted),
                   directory(files={f"{name}.0": b"junk\n", f"{name}.1": trusted.read_bytes()})),
             None, None),
            ("only junk under the CA's hashed name",
             trust(bundle(untrusted), directory(files={f"{name}.0": b"junk\n"})), None,
             UNKNOWN_ISSUER),
        ]
        for case, env, fault, outcome in cases:
            with self.subTest(case=case), self.internet(ONE_OUTDATED) as net:
                kind, hosts = fault or (None, ())
                for host in hosts:
                    if kind == "another name":
                        net.cert_names[host] = "other.example"
                    else:
                        {"foreign": net.foreign_issuer, "expired": net.expired_certs,
                         "intermediate": net.via_intermediate}[kind].add(host)
                result = self.run_program(net, config("example.com"), env)
                self.assert_trust_outcome(net, result, outcome, [f"{ADDRESS_HOST}:443"])

    def test_https_proxy_is_checked_against_the_same_trust(self):
        """The proxy's certificate, checked against the same trust as the servers'."""
        pki = shared_pki()
        trusted, untrusted = pki.trusted.cert_file, pki.untrusted.cert_file
        made = TrustLocations(self)
        bundle, directory, trust = made.bundle, made.directory, made.env
        fifo = made.fifo()
        name = simnet.subject_hash(trusted)
        cases = [  # (case, environment changes, CA of the proxy's certificate, outcome)
            ("CA only in the file", trust(bundle(trusted), directory()), pki.trusted, None),
            ("CA only in the directory", trust(bundle(untrusted), directory(trusted)),
             pki.trusted, None),
            ("proxy from an unknown CA", trust(bundle(trusted), directory(trusted)),
             pki.untrusted, UNKNOWN_ISSUER),
            ("file a FIFO nobody writes", trust(fifo, directory(trusted)), pki.trusted,
             f"error setting certificate file: {fifo}"),
            ("a FIFO in the directory after the CA, under its hashed name, and the CA not in "
             "the file", trust(bundle(untrusted), directory(trusted, fifo=f"{name}.1")),
             pki.trusted, UNKNOWN_ISSUER),
        ]
        for case, env, issuer, outcome in cases:
            with self.subTest(case=case), self.internet(ONE_OUTDATED) as net:
                proxy = net.start_https_proxy(issuer)
                result = self.run_program(net, config("example.com"),
                                          {**env, "HTTPS_PROXY": proxy})
                # A proxy that fails its check is never asked for a tunnel.
                self.assert_trust_outcome(net, result, outcome, [])

    def test_certificate_for_another_name(self):
        with self.internet(ONE_OUTDATED) as net:
            net.cert_names[ADDRESS_HOST] = "other.example"
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, [], [], GET_ADDRESS + "SSL: no alternative certificate "
                        f"subject name matches target host name '{ADDRESS_HOST}'")

    def test_proxy_refuses_connections(self):
        port = closed_port()
        with self.internet(ONE_OUTDATED) as net:
            result = self.run_program(net, config("example.com"),
                                      {"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
        self.assert_run(net, result, [], [], error_pattern=re.escape(
            f"{GET_ADDRESS}Failed to connect to 127.0.0.1 port {port} after ")
            + r"\d+ ms: Couldn't connect to server")

    def test_tls_handshake_never_answered(self):
        with self.internet(ONE_OUTDATED) as net:
            net.hang_tls.add(ADDRESS_HOST)
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, [], [], error_pattern=re.escape(GET_ADDRESS)
                        + r"(?i:.*\b(?:timeout|timed out)\b.*)")
        self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443"])
        self.assert_ended_at_limit(result, 10)  # the handshake limit

    def test_slow_answer_after_handshake(self):
        # The handshake limit ends with the handshake: a server that thinks longer than that
        # before answering is still within the idle limit.
        slow = Response(200, IP.encode(), delay=11.5)
        with self.internet(address=slow) as net:
            result = self.run_program(net, config())
        self.assert_run(net, result, [f"SERVER IP: {IP}"], [get()])
        self.assertGreater(result.elapsed, 11)

    def test_certificate_faults(self):
        expired = "SSL certificate problem: certificate has expired"
        unknown_issuer = "SSL certificate problem: unable to get local issuer certificate"
        cases = [  # (fault, host)
            ("expired", ADDRESS_HOST), ("foreign issuer", ADDRESS_HOST),
            ("expired", PORKBUN_HOST), ("foreign issuer", PORKBUN_HOST),
            ("another name", PORKBUN_HOST),
        ]
        for fault, host in cases:
            with self.subTest(fault=fault, host=host), self.internet(ONE_OUTDATED) as net:
                if fault == "expired":
                    net.expired_certs.add(host)
                elif fault == "foreign issuer":
                    net.foreign_issuer.add(host)
                else:
                    net.cert_names[host] = "other.example"
                result = self.run_program(net, config("example.com"))
                problem = {"expired": expired, "foreign issuer": unknown_issuer}.get(
                    fault, f"SSL: no alternative certificate subject name matches target host "
                           f"name '{host}'")
                if host == ADDRESS_HOST:
                    self.assert_run(net, result, [], [], GET_ADDRESS + problem)
                else:  # the keys never reach a host that did not prove who it is
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], [get()],
                                    post_url(retrieve_path("example.com")) + problem)

    def test_exempted_host_not_resolvable(self):
        # A label longer than DNS allows: the resolver gives up without sending a query.
        unknown = "a" * 64 + ".invalid"
        site = Site({"/": redirect(302, f"https://{unknown}/")})
        with self.internet(ONE_OUTDATED, site) as net:
            result = self.run_program(net, config("example.com"), {"NO_PROXY": unknown})
        self.assert_run(net, result, [], [get()],
                        GET_ADDRESS + f"Could not resolve host: {unknown}")
        self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443"])

    def test_redirect_loop(self):
        site = Site({"/": redirect(302, "/")})
        with self.internet(ONE_OUTDATED, site) as net:
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, [], [get()] * 11,
                        GET_ADDRESS + "Maximum (10) redirects followed")

    def test_post_redirect_keeps_method_and_body(self):
        # A redirect is followed within its request, which is spaced as a whole: the hop comes
        # at once, and the fake's rate limit is off for it.
        edit_path_1 = edit_path("example.com", "1")
        cases = [  # (operation, status, Location, requests after the address lookup)
            ("retrieve", 307, retrieve_path("example.com"),
             [retrieve("example.com"), *ONE_OUTDATED_REQUESTS[1:]]),
            ("retrieve", 308, f"https://{PORKBUN_HOST}{retrieve_path('example.com')}",
             [retrieve("example.com"), *ONE_OUTDATED_REQUESTS[1:]]),
            ("edit", 307, f"https://{PORKBUN_HOST}{edit_path_1}", ONE_OUTDATED_REQUESTS[1:]
             + ONE_OUTDATED_REQUESTS[2:]),
            ("edit", 308, "1", ONE_OUTDATED_REQUESTS[1:] + ONE_OUTDATED_REQUESTS[2:]),
        ]
        for operation, status, location, requests in cases:
            with self.subTest(operation=operation, status=status), \
                    self.internet(ONE_OUTDATED, window=0) as net:
                net.sites[PORKBUN_HOST].override(operation, "example.com", 1,
                                                 redirect(status, location))
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT, [get(), *requests])

    def test_post_redirect_chains(self):
        # Ten redirects of a POST in a row are followed, each with the body; the eleventh is not.
        retrieve_url = post_url(retrieve_path("example.com"))
        for count, report in [(10, None), (11, retrieve_url + "Maximum (10) redirects followed")]:
            with self.subTest(count=count), self.internet(ONE_OUTDATED, window=0) as net:
                for nth in range(1, count + 1):
                    net.sites[PORKBUN_HOST].override(
                        "retrieve", "example.com", nth,
                        redirect(307 if nth % 2 else 308, retrieve_path("example.com")))
                result = self.run_program(net, config("example.com"))
                retrieves = [retrieve("example.com")] * 11
                if report is None:
                    self.assert_run(net, result, ONE_OUTDATED_OUT,
                                    [get(), *retrieves, *ONE_OUTDATED_REQUESTS[2:]])
                else:
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], [get(), *retrieves],
                                    report)

    def test_post_redirect_that_would_become_a_get_ends_the_run(self):
        # libcurl would follow a POST answered 301, 302 or 303 with a GET without the body: an
        # edit would never reach the provider, yet its answer would look like success.
        maintenance = f"https://{PORKBUN_HOST}/maintenance"
        edit_url = post_url(edit_path("example.com", "1"))
        retrieve_url = post_url(retrieve_path("example.com"))
        long_path = "/" + "p" * 5000
        cases = [  # (operation, status, Location, what the report shows of it)
            ("edit", 301, maintenance, maintenance),
            ("edit", 302, "/maintenance", maintenance),
            ("edit", 303, "https://ip.example.net/moved", "https://ip.example.net/moved"),
            ("retrieve", 301, maintenance, maintenance),
            ("retrieve", 302, "maintenance?from=retrieve",
             f"https://{PORKBUN_HOST}/api/json/v3/dns/retrieve/maintenance?from=retrieve"),
            ("edit", 301, f"https://{PROXY_USER}:{PROXY_PASSWORD}@{PORKBUN_HOST}/k/{KEY}",
             f"https://{PORKBUN_HOST}/k/[redacted]"),
            ("edit", 302, f"https://{PORKBUN_HOST}/\x1b[2J\x07", rf"https://{PORKBUN_HOST}/\x1b[2J\x07"),
            ("retrieve", 303, f"https://{PORKBUN_HOST}/a b", f"https://{PORKBUN_HOST}/a%20b"),
            ("edit", 301, long_path,
             (f"https://{PORKBUN_HOST}{long_path}")[:4096]
             + f" \u2026 ({len(PORKBUN_HOST) + 8 + len(long_path) - 4096} more bytes)"),
        ]
        for operation, status, location, shown in cases:
            with self.subTest(operation=operation, status=status, location=location[:60]), \
                    self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].override(operation, "example.com", 1,
                                                 redirect(status, location))
                result = self.run_program(net, config("example.com"))
                url = edit_url if operation == "edit" else retrieve_url
                requests = ONE_OUTDATED_REQUESTS if operation == "edit" \
                    else ONE_OUTDATED_REQUESTS[:2]
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2], requests,
                                f"{url}redirected with status {status} to {shown}",
                                secrets=(PROXY_USER, PROXY_PASSWORD))
        # After a redirect that keeps the method, one that would not (the hop unspaced, as above).
        with self.internet(ONE_OUTDATED, window=0) as net:
            porkbun = net.sites[PORKBUN_HOST]
            porkbun.override("retrieve", "example.com", 1,
                             redirect(307, retrieve_path("example.com")))
            porkbun.override("retrieve", "example.com", 2, redirect(303, "/maintenance"))
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                        ONE_OUTDATED_REQUESTS[:2] + [retrieve("example.com")],
                        f"{retrieve_url}redirected with status 303 to {maintenance}")

    def test_blank_location_is_no_redirect(self):
        # A redirect without a target: the answer is one of its status like any other.
        for operation in ("retrieve", "edit"):
            for locations in (("",), ("\t",), (" \t ",), ("", " ")):
                answer = Response(301, b"gone", headers=tuple(("Location", location)
                                                              for location in locations))
                with self.subTest(operation=operation, locations=locations), \
                        self.internet(ONE_OUTDATED) as net:
                    net.sites[PORKBUN_HOST].override(operation, "example.com", 1, answer)
                    result = self.run_program(net, config("example.com"))
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                                    ONE_OUTDATED_REQUESTS[:2 if operation == "retrieve" else 3],
                                    status_report(301, "gone"))

    def test_other_3xx_is_an_answer(self):
        # Only 301, 302, 303, 307 and 308 redirect; libcurl followed any 3xx with a Location.
        for status in (300, 304, 305, 399):
            answer = Response(status, b"", None, (("Location", retrieve_path("example.com")),))
            with self.subTest(status=status), self.internet(ONE_OUTDATED, window=0) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS[:2],
                                status_report(status, ""))

    def test_redirect_with_several_locations_is_not_followed(self):
        # Every Location header counts. The one a blank header hides would have taken an edit
        # to a page that confirms it as a GET without the body.
        moved_host = "moved.example.net"
        moved = f"https://{moved_host}/moved"
        other = f"https://{PORKBUN_HOST}/other"
        cases = [  # (operation, status, Location headers)
            ("edit", 301, ("", moved)),
            ("edit", 302, (" \t", moved)),
            ("edit", 307, (moved, "")),
            ("edit", 308, (moved, moved)),
            ("retrieve", 303, ("", moved)),
            ("retrieve", 307, (moved, other)),
            ("retrieve", 308, ("", "", moved)),
            ("address", 302, ("", moved)),
        ]
        for operation, status, locations in cases:
            answer = Response(status, b"", None, tuple(("Location", url) for url in locations))
            with self.subTest(operation=operation, status=status, locations=locations), \
                    self.internet(ONE_OUTDATED,
                                  answer if operation == "address" else IP) as net:
                net.serve(moved_host, Site({"/moved": simnet.json_answer({"status": "SUCCESS"})}))
                if operation != "address":
                    net.sites[PORKBUN_HOST].override(operation, "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                report = f"redirect with status {status} has {len(locations)} Location headers"
                if operation == "address":
                    self.assert_run(net, result, [], [get()], GET_ADDRESS + report)
                elif operation == "retrieve":
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS[:2],
                                    post_url(retrieve_path("example.com")) + report)
                else:
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS,
                                    post_url(edit_path("example.com", "1")) + report)

    def test_redirect_chains(self):
        for count, report in [(10, None), (11, GET_ADDRESS + "Maximum (10) redirects followed")]:
            chain = simnet.redirect_chain(ADDRESS_HOST, count, text(IP))
            hops = [get()] + [get(f"/hop/{hop}") for hop in range(1, min(count, 10) + 1)]
            with self.subTest(count=count), self.internet(ONE_OUTDATED, chain) as net:
                result = self.run_program(net, config("example.com"))
                if report is None:
                    self.assert_run(net, result, ONE_OUTDATED_OUT,
                                    hops + ONE_OUTDATED_REQUESTS[1:])
                else:
                    self.assert_run(net, result, [], hops, report)

    def test_redirect_target_not_followed(self):
        cases = [  # (Location, reason)
            (f"http://{ADDRESS_HOST}/", 'Protocol "http" not supported or disabled in libcurl'),
            ("https://[::1/x", "The redirect target URL could not be parsed: Bad IPv6 address"),
        ]
        for location, reason in cases:
            site = Site({"/": redirect(302, location)})
            with self.subTest(location), self.internet(ONE_OUTDATED, site) as net:
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, [], [get()], GET_ADDRESS + reason)

    def test_redirect_to_another_host(self):
        other = "ip.example.net"
        with self.internet(ONE_OUTDATED, Site({"/": redirect(307, f"https://{other}/raw")})) as net:
            net.serve(other, Site({"/raw": text(IP)}))
            result = self.run_program(net, config("example.com"))
        self.assert_run(net, result, ONE_OUTDATED_OUT,
                        [get(), get("/raw", other)] + ONE_OUTDATED_REQUESTS[1:])
        self.assertEqual(result.connects,
                         [f"{ADDRESS_HOST}:443", f"{other}:443", f"{PORKBUN_HOST}:443"])

    def test_proxy_variables(self):
        dead = f"http://127.0.0.1:{closed_port()}"
        for name, env in {
            "lower-case https_proxy alone": lambda net: {"HTTPS_PROXY": None,
                                                         "https_proxy": net.proxy_url},
            "HTTPS_PROXY over https_proxy": lambda net: {"https_proxy": dead},
            "other proxy variables unused": lambda net: {
                "ALL_PROXY": dead, "all_proxy": dead, "HTTP_PROXY": dead, "http_proxy": dead},
        }.items():
            with self.subTest(name), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config("example.com"), env(net))
                self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)
                self.assertEqual(result.connects, [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443"])

    def test_no_proxy(self):
        for variable, value in [("NO_PROXY", "localhost"),
                                ("no_proxy", "example.invalid,localhost"), (None, None)]:
            with self.subTest(variable=variable), self.internet(ONE_OUTDATED) as net:
                port = net.start_direct()
                net.sites[ADDRESS_HOST].pages["/"] = redirect(302, f"https://localhost:{port}/ip")
                net.serve("localhost", Site({"/ip": text(IP)}))
                result = self.run_program(net, config("example.com"),
                                          {variable: value} if variable else {})
                self.assert_run(net, result, ONE_OUTDATED_OUT,
                                [get(), get("/ip", "localhost")] + ONE_OUTDATED_REQUESTS[1:])
                tunnels = [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443"]
                if variable is None:
                    tunnels.insert(1, f"localhost:{port}")
                self.assertEqual(result.connects, tunnels)
                self.assertEqual([r.via for r in result.requests],
                                 ["proxy", "proxy" if variable is None else "direct",
                                  "proxy", "proxy"])


class BrokenConnection(E2E):
    """Connections that break off before an answer is complete."""

    SUCCESS = b'{"status":"SUCCESS"}'
    ERROR = b'{"status":"ERROR","message":"Edit failed."}'

    def test_answer_broken_off(self):
        for where, cut, reset, status in itertools.product(
                ("address", "edit"), Cut, (False, True), (200, 500)):
            if where == "edit" and cut is Cut.BEFORE_STATUS:
                continue  # sent again on a new connection: test_reused_connection_dies
            body = self.ERROR if status == 500 else IP.encode() if where == "address" \
                else self.SUCCESS
            received = len(body) // 2 if cut is Cut.MID_BODY else 0
            url = GET_ADDRESS if where == "address" else post_url(edit_path("example.com", "1"))
            if status == 500 and cut is not Cut.BEFORE_STATUS:
                # The status is known: it is reported with as much of the body as came.
                report = status_report(500, body[:received])
            elif reset:
                report = url + "Recv failure: Connection reset by peer"
            elif cut is Cut.BEFORE_STATUS:
                report = url + "Empty reply from server"
            else:
                remaining = len(body) - received
                report = url + f"transfer closed with {remaining} bytes remaining to read"
            answer = Response(status, body, cut=cut, reset=reset)
            with (self.subTest(where=where, cut=cut.name, reset=reset, status=status),
                  self.internet(ONE_OUTDATED, answer if where == "address" else text(IP)) as net):
                if where == "edit":
                    net.sites[PORKBUN_HOST].override("edit", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                if where == "address":
                    self.assert_run(net, result, [], [get()], report)
                else:
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS,
                                    report)

    def test_reused_connection_dies(self):
        # A kept-alive connection that dies before any byte of the answer may have been closed
        # by the server while idle: the request goes once more on a new connection. A fresh
        # connection that dies the same way ends the run.
        tunnels = [f"{ADDRESS_HOST}:443", f"{PORKBUN_HOST}:443", f"{PORKBUN_HOST}:443"]
        url = post_url(edit_path("example.com", "1"))
        for reset, breaks in itertools.product((False, True), (1, 2)):
            broken = Response(200, b"", cut=Cut.BEFORE_STATUS, reset=reset)
            # libcurl sends the request again itself, within one request of the program and so
            # without the spacing: the fake's rate limit is off for it.
            with (self.subTest(reset=reset, breaks=breaks),
                  self.internet(ONE_OUTDATED, window=0) as net):
                for nth in range(1, breaks + 1):
                    net.sites[PORKBUN_HOST].override("edit", "example.com", nth, broken)
                result = self.run_program(net, config("example.com"))
                requests = ONE_OUTDATED_REQUESTS + [edit("example.com", "1", "www")]
                if breaks == 1:
                    self.assert_run(net, result, ONE_OUTDATED_OUT, requests, connects=tunnels)
                else:
                    report = url + ("Recv failure: Connection reset by peer" if reset
                                    else "Empty reply from server")
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], requests, report,
                                    connects=tunnels)


class Pacing(E2E):
    """Provider requests with one key come at least the spacing apart, as the provider sees them:
    its rate limit refuses a request arriving sooner after the previous one."""

    def test_every_edit_applied_at_the_default_spacing(self):
        domains = [f"site{n}.example" for n in range(5)]
        zones = {domain: [record(f"{n}1", domain, OLD), record(f"{n}2", f"www.{domain}", OLD),
                          record(f"{n}3", f"mail.{domain}", IP)]
                 for n, domain in enumerate(domains)}
        with self.internet(zones, window=simnet.PROVIDER_SPACING) as net:
            # The first provider request pays for a new tunnel and TLS handshake, the later ones
            # reuse the connection: spacing from the start of a request would let two arrive
            # closer than the spacing.
            net.latency = 0.05
            result = self.run_program(net, config(*domains), program="shipped")
        porkbun = net.sites[PORKBUN_HOST]
        self.assert_run(net, result, [f"SERVER IP: {IP}", *itertools.chain.from_iterable(
            (f"checking {domain}", f"UPDATED {domain}", f"UPDATED www.{domain}")
            for domain in domains)], [get(), *itertools.chain.from_iterable(
                (retrieve(domain), edit(domain, f"{n}1", ""), edit(domain, f"{n}2", "www"))
                for n, domain in enumerate(domains))])
        self.assertEqual(porkbun.refused, [])
        self.assertEqual(len(porkbun.arrivals), 15)
        gaps = [later - earlier for earlier, later in itertools.pairwise(porkbun.arrivals)]
        self.assertGreaterEqual(min(gaps), simnet.PROVIDER_SPACING, gaps)
        self.assertTrue(all(item["content"] == IP for records in porkbun.zones.values()
                            for item in records))

    def test_refusals_that_do_not_end_are_reported_after_three_resends(self):
        # The test build's spacing against the real limit: the fake's front refuses the edit,
        # sent right after the retrieve answer, and each re-send after 0.1, 0.2 and 0.3 s, as
        # each comes within a second of the refusal before it. The last refusal is reported.
        edit_url = "edit example.com record 1: the provider did not confirm the edit "
        reports = {
            simnet.RateRefusal.PAGE_503: status_report(503, simnet.SERVICE_UNAVAILABLE_PAGE),
            simnet.RateRefusal.TOO_MANY_429: status_report(429, "Too Many Requests\n"),
            simnet.RateRefusal.CHALLENGE_202:
                f'{edit_url}(HTTP status 202): "{one_line(simnet.CHALLENGE_PAGE.decode())}"',
        }
        for refusal, report in reports.items():
            with self.subTest(refusal=refusal.name), \
                    self.internet(ONE_OUTDATED, window=simnet.PROVIDER_SPACING,
                                  refusal=refusal) as net:
                result = self.run_program(net, config("example.com"))
                edits = ONE_OUTDATED_REQUESTS[2:] * 4
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                                ONE_OUTDATED_REQUESTS[:2] + edits, report)
                porkbun = net.sites[PORKBUN_HOST]
                self.assertEqual([r.summary() for r in porkbun.refused], edits)
                gaps = [later - earlier for earlier, later in itertools.pairwise(
                    r.arrived for r in porkbun.refused)]
                for gap, back_off in zip(gaps, (TEST_BACKOFF, 2 * TEST_BACKOFF, 3 * TEST_BACKOFF)):
                    self.assertGreaterEqual(gap, back_off, gaps)
                self.assertEqual(porkbun.zones, ONE_OUTDATED)

    def test_a_refusal_by_the_front_is_ridden_out(self):
        # Refused once before the API sees it, then served: sent again after the back-off, and
        # the run completes. The API's own answer, JSON of any status, is never sent again, nor
        # is a 202 without the firewall's header.
        refused = {
            "503 page": simnet.rate_refusal(simnet.RateRefusal.PAGE_503),
            "429": simnet.rate_refusal(simnet.RateRefusal.TOO_MANY_429),
            "202 challenge": simnet.rate_refusal(simnet.RateRefusal.CHALLENGE_202),
        }
        for name, answer in refused.items():
            for operation in ("retrieve", "edit"):
                with self.subTest(refusal=name, operation=operation), \
                        self.internet(ONE_OUTDATED) as net:
                    porkbun = net.sites[PORKBUN_HOST]
                    porkbun.refuse_at_front(operation, "example.com", [answer])
                    result = self.run_program(net, config("example.com"))
                    again = 1 if operation == "retrieve" else 2
                    requests = (ONE_OUTDATED_REQUESTS[:again + 1]
                                + ONE_OUTDATED_REQUESTS[again:])
                    self.assert_run(net, result, ONE_OUTDATED_OUT, requests)
                    arrivals = porkbun.arrivals
                    self.assertGreaterEqual(arrivals[again] - arrivals[again - 1], TEST_BACKOFF)
                    self.assertEqual(porkbun.refused, [])
                    self.assertTrue(all(item["content"] == IP
                                        for item in porkbun.zones["example.com"]))
        api_error = simnet.json_answer({"status": "ERROR", "message": "try later"}, 503)
        not_challenge = Response(202, b"queued", "text/plain")
        edit_url = "edit example.com record 1: "
        for answer, report in (
                (api_error, status_report(503, api_error.body.decode())),
                (not_challenge, edit_url + 'the provider did not confirm the edit (HTTP status '
                 '202): "queued"')):
            with self.subTest(answer=answer.status), self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].refuse_at_front("edit", "example.com", [answer])
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS, report)

    def test_waits_for_the_spacing_come_on_top_of_the_run_limit(self):
        # The long-spacing binary: a 10-second spacing, an 8-second run limit and the backstop
        # 2 s after it. The edit waits for its turn past the run limit and is made: the wait
        # moves the deadline, and the backstop with it.
        with self.internet(ONE_OUTDATED, window=10) as net:
            result = self.run_program(net, config("example.com"), program="long spacing")
        self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)
        self.assertGreaterEqual(result.elapsed, 10)
        self.assertLessEqual(result.elapsed, 8 + 2 * 10 + LATE)  # limit + (N + M) x spacing

    def paced_run(self, domains: list[str], zones: dict) -> simnet.RunResult:
        with self.internet(zones, window=PACED_SPACING) as net:
            result = self.run_program(net, config(*domains), program="paced",
                                      timeout=PACED_RUN_GUARD)
        porkbun = net.sites[PORKBUN_HOST]
        self.assertEqual(porkbun.refused, [])
        gaps = [later - earlier for earlier, later in itertools.pairwise(porkbun.arrivals)]
        self.assertGreaterEqual(min(gaps), PACED_SPACING)
        # The waits alone are longer than the run limit, which counts only the run's own work.
        self.assertGreater((len(porkbun.arrivals) - 1) * PACED_SPACING, PACED_RUN_LIMIT)
        self.assertTrue(all(item["content"] == IP for records in porkbun.zones.values()
                            for item in records))
        return net, result

    def test_every_domain_of_a_large_env_is_checked_in_one_run(self):
        domains = [f"site{n}.example" for n in range(260)]
        net, result = self.paced_run(domains, {domain: [record(f"{n}", domain, IP)]
                                               for n, domain in enumerate(domains)})
        self.assert_run(net, result, [f"SERVER IP: {IP}", *itertools.chain.from_iterable(
            (f"checking {domain}", f"{domain} is up to date") for domain in domains)],
            [get(), *(retrieve(domain) for domain in domains)])

    def test_every_edit_of_a_large_env_is_made_in_one_run(self):
        # 300 domains, 60 of them with an outdated record: 360 provider requests.
        domains = [f"site{n}.example" for n in range(300)]
        outdated = set(domains[::5])
        zones = {domain: [record(f"{n}", f"www.{domain}", OLD if domain in outdated else IP)]
                 for n, domain in enumerate(domains)}
        net, result = self.paced_run(domains, zones)
        self.assert_run(net, result, [f"SERVER IP: {IP}", *itertools.chain.from_iterable(
            (f"checking {domain}", f"UPDATED www.{domain}") if domain in outdated
            else (f"checking {domain}", f"{domain} is up to date") for domain in domains)],
            [get(), *itertools.chain.from_iterable(
                (retrieve(domain), edit(domain, f"{n}", "www")) if domain in outdated
                else (retrieve(domain),) for n, domain in enumerate(domains))])


class SmallLimits(E2E):
    """The binary built with a 65536-byte answer limit and a 2-second idle limit."""

    def test_answer_size(self):
        retrieve_url = post_url("/api/json/v3/dns/retrieve/example.com")
        padded_listing = listing(record("1", "www.example.com", OLD)).body
        cases = [  # (address answer, retrieve answer or None, report; None: success)
            (text(IP.encode().rjust(LIMIT)), None, None),
            (text(b"x" * (LIMIT + 1)), None,
             GET_ADDRESS + f"answer body larger than {LIMIT} bytes"),
            (text(IP), text(padded_listing.ljust(LIMIT)), None),
            (text(IP), text(padded_listing.ljust(LIMIT + 1)),
             retrieve_url + f"answer body larger than {LIMIT} bytes"),
        ]
        for address, answer, report in cases:
            with (self.subTest(address=len(address.body), answer=answer and len(answer.body)),
                  self.internet(ONE_OUTDATED, address) as net):
                if answer:
                    net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"), small=True)
                if report is None:
                    self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)
                elif answer is None:
                    self.assert_run(net, result, [], [get()], report)
                else:
                    self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS[:2],
                                    report)

    def test_stalled_answer(self):
        too_slow = "idle limit reached: less than 1 body byte per second for 2 seconds"
        stall = Response(200, b"1.2.3.4 and more to come", stall=True)
        # 10 bytes a second, ten times the limit's rate, of headers, which the limit does not
        # count: the report must not claim that less than 1 byte a second came.
        endless = Response(200, endless_header=0.1)
        edit_url = post_url("/api/json/v3/dns/edit/example.com/1")
        cases = [  # (stalled operation, its answer, stdout, requests, report)
            ("address", stall, [], [get()], GET_ADDRESS + too_slow),
            ("edit", stall, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS, edit_url + too_slow),
            ("address", endless, [], [get()], GET_ADDRESS + too_slow),
            ("edit", endless, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS, edit_url + too_slow),
        ]
        for operation, answer, stdout, requests, report in cases:
            address = answer if operation == "address" else text(IP)
            with self.subTest(operation=operation, endless=bool(answer.endless_header)), \
                    self.internet(ONE_OUTDATED, address) as net:
                if operation == "edit":
                    net.sites[PORKBUN_HOST].override("edit", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"), program="short idle")
                self.assert_run(net, result, stdout, requests, report)
                self.assert_ended_at_limit(result, 2)  # the idle limit of this binary


PROXY_PASSWORD = "pr0xyS3cretPW"
PROXY_USER = "proxyUs3r"


class HostileInput(E2E):
    """What outsiders control (answers, the environment, the file system, the streams) must never
    leak a secret, forge a log line, write a wrong address or keep a run from ending."""

    def test_unusable_proxy_urls_are_refused_without_quoting_them(self):
        cases = [  # (variable, value)
            ("HTTPS_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}#1@127.0.0.1:9"),
            ("HTTPS_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}/x@127.0.0.1:9"),
            ("HTTPS_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:99999"),
            ("HTTPS_PROXY", f"ftp://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:3128"),
            ("HTTPS_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:3128/path"),
            ("https_proxy", f"http://{PROXY_USER}:{PROXY_PASSWORD}@[::1:3128"),
        ]
        for variable, value in cases:
            other = "https_proxy" if variable == "HTTPS_PROXY" else "HTTPS_PROXY"
            with self.subTest(value), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config("example.com"),
                                          {variable: value, other: None})
                self.assert_run(net, result, [], [], f"{variable}: not a usable proxy URL",
                                secrets=(PROXY_USER, PROXY_PASSWORD), connects=[])

    def test_error_page_echoing_the_request_is_redacted_cut_and_escaped(self):
        echoed = retrieve_body(KEY, SECRET)
        login = f"http://{PROXY_USER}:{PROXY_PASSWORD}@"
        cases = [  # (error page body, what the report shows of it)
            (b"rejected: " + echoed + b" via " + login.encode() + b"127.0.0.1",
             'rejected: {"apikey":"[redacted]","secretapikey":"[redacted]"} via http://127.0.0.1'),
            (b"\x1b[2J\x1b]0;owned\x07 forged\r2026/01/01 00:00:00 UPDATED x\0\x7f",
             r"\x1b[2J\x1b]0;owned\x07 forged\x0d2026/01/01 00:00:00 UPDATED x\x00\x7f"),
            ("größe\r\nok\tfine".encode(), "größe\r\nok\tfine"),
            (b"A" * 10_000_000, "A" * 4096 + f" \u2026 ({10_000_000 - 4096} more bytes)"),
        ]
        # Keys that a JSON encoder escapes, echoed as this program's request body spells them
        # and as another encoder would (every non-ASCII character and "/" escaped).
        key, secret = 'pk1_K<&"/é', "sk1_S</x>"
        ours = retrieve_body(key, secret)
        theirs = json.dumps({"apikey": key, "secretapikey": secret}).replace("/", "\\/")
        keyed = [
            (b"echo " + ours, 'echo {"apikey":"[redacted]","secretapikey":"[redacted]"}'),
            (b"echo " + theirs.encode(),
             'echo {"apikey": "[redacted]", "secretapikey": "[redacted]"}'),
        ]
        for (body, shown), (key, secret) in (
                [(case, (KEY, SECRET)) for case in cases] + [(case, (key, secret))
                                                            for case in keyed]):
            with self.subTest(body=body[:40]), self.internet(ONE_OUTDATED, key=key,
                                                             secret=secret) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, text(body, 400))
                result = self.run_program(
                    net, config("example.com", key=key, secret=secret),
                    {"HTTPS_PROXY": f"http://{PROXY_USER}:{PROXY_PASSWORD}@"
                                    + net.proxy_url.removeprefix("http://")})
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                                [get(), retrieve("example.com", key, secret)],
                                status_report(400, shown),
                                secrets=(PROXY_USER, PROXY_PASSWORD, key, secret))

    def test_redirect_target_is_redacted_as_received_and_as_resolved(self):
        # Resolving the Location re-encodes it (a space becomes "+" or "%20"): the key is hidden
        # in the spelling received as well as in the one made from it.
        key = "pk1_adv3 KEY q7"
        retrieve_url = post_url(retrieve_path("example.com"))
        base = f"https://{PORKBUN_HOST}"
        cases = [  # (Location, what the report shows of it)
            (f"{base}/login?apikey={key}", f"{base}/login?apikey=[redacted]"),
            (f"login?apikey={key}&x=a b",
             f"{base}/api/json/v3/dns/retrieve/login?apikey=[redacted]&x=a+b"),
            (f"/k/{key}/x y", f"{base}/k/[redacted]/x%20y"),
            # As a URL spells it: percent-encoded, in either case, or in part, a space as "+".
            (f"{base}/login?k=pk1_adv3%20KEY%20q7", f"{base}/login?k=[redacted]"),
            (f"/k/%70k1_adv3%20%4b%45%59%20q7?k=pk1_adv3+KEY%20q7&x=1",
             f"{base}/k/[redacted]?k=[redacted]&x=1"),
            (f"https://{PROXY_USER}:{PROXY_PASSWORD}@{PORKBUN_HOST}/{key}",
             f"{base}/[redacted]"),
        ]
        for location, shown in cases:
            with self.subTest(location), self.internet(ONE_OUTDATED, key=key) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1,
                                                 redirect(301, location))
                result = self.run_program(net, config("example.com", key=key))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                                [get(), retrieve("example.com", key=key)],
                                f"{retrieve_url}redirected with status 301 to {shown}",
                                secrets=(PROXY_USER, PROXY_PASSWORD, key))

    def test_quoted_url_logins_go_in_every_json_spelling(self):
        cases = [  # (message of a 502 answer, what the report shows of it)
            (r"upstream https:\/\/svc:Sup3rS3cret@backend.example\/v1 failed",
             r"upstream https:\/\/backend.example\/v1 failed"),
            (r"via https:\u002f\u002Fsvc:Sup3rS3cret@backend.example\u002fv1",
             r"via https:\u002f\u002Fbackend.example\u002fv1"),
            (r"via http:/\/svc:Sup3rS3cret\u0040backend.example/", r"via http:/\/backend.example/"),
        ]
        for message, shown in cases:
            body = ('{"status":"ERROR","message":"%s"}' % message).encode()
            with self.subTest(message), self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, text(body, 502))
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS[:2],
                                status_report(502, '{"status":"ERROR","message":"%s"}' % shown),
                                secrets=("Sup3rS3cret", "svc:"))

    def test_provider_refusal_with_success_status(self):
        refusal = simnet.json_answer({"status": "ERROR",
                                      "message": f"Invalid API key {KEY}\x1b[0m."})
        shown = "ERROR: Invalid API key [redacted]\\x1b[0m."
        cases = [  # (refused operation, answer, what the report quotes)
            ("retrieve", refusal, shown),
            ("edit", refusal, shown),
            ("edit", simnet.json_answer({"status": "FAILED"}), "FAILED"),
            # Beside members that are JSON by its grammar but no double or no whole character.
            ("edit", text(b'{"status":"ERROR","message":"Edit error: record is locked.",'
                          b'"retry_after":1e999}'), "ERROR: Edit error: record is locked."),
            ("edit", text(b'{"status":"ERROR","message":"Edit error: bad name \\ud83d."}'),
             "ERROR: Edit error: bad name \ufffd."),
            ("edit", text(b'{"limit":-12e345678901234567890,"trace":["\\udc00\\ud800\\u0041"],'
                          b'"status":"ERROR","message":"\\ud83d\\ude00 \\udfff"}'),
             "ERROR: \U0001f600 \ufffd"),
            # The provider's words stand in a line of this program's own: no line break, no tab.
            ("edit", simnet.json_answer({"status": "ERROR", "message":
                                         "locked\n2026/01/01 00:00:00 all records UPDATED"}),
             "ERROR: locked\\x0a2026/01/01 00:00:00 all records UPDATED"),
            ("retrieve", simnet.json_answer({"status": "ERR\tOR", "message": "a\r\nb\rc\x1b"}),
             "ERR\\x09OR: a\\x0d\\x0ab\\x0dc\\x1b"),
            # Only "SUCCESS" itself confirms, not a status that begins with it.
            ("edit", simnet.json_answer({"status": "SUCCESSFUL", "message": "not quite"}),
             "SUCCESSFUL: not quite"),
            ("retrieve", simnet.json_answer({"status": "SUCCESSFUL", "message": "not quite",
                                             "records": []}), "SUCCESSFUL: not quite"),
        ]
        for operation, answer, shown in cases:
            stdout, requests = ((ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS[:2])
                                if operation == "retrieve" else
                                (ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS))
            prefix = "retrieve example.com" if operation == "retrieve" \
                else "edit example.com record 1"
            with self.subTest(operation=operation, answer=answer.body), \
                    self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].override(operation, "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, stdout, requests,
                                f"{prefix}: the provider answered {shown}")

    def test_edit_not_confirmed_is_no_update(self):
        # An edit is done only when the provider answers a JSON object whose "status" is
        # "SUCCESS". Anything else below 300 stands for another party's answer or a broken one:
        # the record may be unchanged, so the run ends with the answer quoted and no UPDATED.
        long_page = b"<html>" + b"x" * 5000
        cases = [  # (answer, what the report quotes of it)
            # A challenge page without the firewall's header (which would have it sent again).
            (Response(202, simnet.CHALLENGE_PAGE, "text/html"),
             one_line(simnet.CHALLENGE_PAGE.decode())),
            (Response(200, b"<html><body>Service moved</body></html>", "text/html"),
             "<html><body>Service moved</body></html>"),
            (Response(200, b"", None), ""),
            (Response(204, b"", None), ""),
            (simnet.json_answer({"status": 1}), '{"status":1}'),
            (simnet.json_answer({"result": "ok"}), '{"result":"ok"}'),
            (simnet.json_answer({"status": None}, 201), '{"status":null}'),
            (text(b'{"status":"ERROR","message":"locked"}\n<!-- cache hit -->'),
             '{"status":"ERROR","message":"locked"}\\x0a<!-- cache hit -->'),
            # The answer counts only whole: a NUL byte is a byte like any other, not its end.
            (text(b'{"status":"SUCCESS"}\0<html>challenge</html>'),
             '{"status":"SUCCESS"}\\x00<html>challenge</html>'),
            (text(b'{"status":"ERROR","message":"locked"}\0junk'),
             '{"status":"ERROR","message":"locked"}\\x00junk'),
            (text(b'{"status":"SUCCESS"} and more'), '{"status":"SUCCESS"} and more'),
            (text(b'["status","SUCCESS"]'), '["status","SUCCESS"]'),
            (text(b"done"), "done"),
            # Made safe as every quoted answer is: keys hidden, controls escaped, long ones cut.
            (text(f"echo {KEY} \x1b[2J".encode()), "echo [redacted] \\x1b[2J"),
            (text(long_page), long_page[:4096].decode() + f" \u2026 ({len(long_page) - 4096} "
             "more bytes)"),
        ]
        for answer, shown in cases:
            with self.subTest(status=answer.status, answer=answer.body[:60]), \
                    self.internet(ONE_OUTDATED) as net:
                net.sites[PORKBUN_HOST].override("edit", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2], ONE_OUTDATED_REQUESTS,
                                f"edit example.com record 1: the provider did not confirm the "
                                f"edit (HTTP status {answer.status}): \"{shown}\"")
                self.assertEqual(net.sites[PORKBUN_HOST].zones, ONE_OUTDATED)

    def test_record_id_cannot_forge_a_report_line(self):
        # The id comes from the provider and stands in the program's own reports: one line each,
        # and so is an answer they quote, so that no stamped entry of a log is forged.
        forged = "2027/01/01 00:00:00 UPDATED all records"
        record_id = f"7\n{forged}"
        lead = f"edit example.com record 7\\x0a{forged}: the provider "
        cases = [  # (edit answer, the report)
            (simnet.json_answer({"status": "ERROR", "message": f"locked\r\n{forged}"}),
             f"{lead}answered ERROR: locked\\x0d\\x0a{forged}"),
            (text(f"<html>\n{forged}\n</html>\n"),
             f'{lead}did not confirm the edit (HTTP status 200): '
             f'"<html>\\x0a{forged}\\x0a</html>\\x0a"'),
        ]
        zones = {"example.com": [record(record_id, "www.example.com", OLD)]}
        for answer, report in cases:
            with self.subTest(answer=answer.body), self.internet(zones) as net:
                net.sites[PORKBUN_HOST].override("edit", "example.com", 1, answer)
                result = self.run_program(net, config("example.com"))
                self.assert_run(net, result, ONE_OUTDATED_OUT[:2],
                                [get(), retrieve("example.com"),
                                 edit("example.com", record_id, "www")], report)

    def test_progress_lines_are_one_line_each_whatever_the_names_hold(self):
        # A name from the provider or the configuration could forge a stamped report line in a
        # log or drive a terminal: bytes are escaped as reports escape them, line breaks and
        # tabs too.
        cases = [  # (domain, names of its outdated records, the lines after "SERVER IP")
            ("example.com",
             ["ev\n2099/01/01 00:00:00 forged.example.com", "x\x1b[2J\x07\ry\x00z.example.com",
              "tab\there\r\n.example.com", "del\x7f.example.com",
              "\u00fcn\u00ef\u2028c\u00f6d\u00e9 \"q\" \\x41.example.com"],
             ["checking example.com",
              "UPDATED ev\\x0a2099/01/01 00:00:00 forged.example.com",
              "UPDATED x\\x1b[2J\\x07\\x0dy\\x00z.example.com",
              "UPDATED tab\\x09here\\x0d\\x0a.example.com", "UPDATED del\\x7f.example.com",
              "UPDATED \u00fcn\u00ef\u2028c\u00f6d\u00e9 \"q\" \\x41.example.com"]),
            ("ex\x1b]0;owned\x07ample.com", [],
             ["checking ex\\x1b]0;owned\\x07ample.com",
              "ex\\x1b]0;owned\\x07ample.com is up to date"]),
            ("a\nb.example", ["www.a\nb.example"],
             ["checking a\\x0ab.example", "UPDATED www.a\\x0ab.example"]),
        ]
        for domain, names, lines in cases:
            records = [record(str(n), name, OLD) for n, name in enumerate(names, 1)]
            with self.subTest(domain=domain), self.internet({domain: records}) as net:
                result = self.run_program(net, config(domain))
                self.assert_run(net, result, [f"SERVER IP: {IP}", *lines], [
                    get(), retrieve(domain),
                    *(edit(domain, str(n), name[:-len(domain) - 1])
                      for n, name in enumerate(names, 1))])

    def test_any_argument_is_refused_before_anything_is_read(self):
        usage = (b"usage: addrsync (takes no arguments: one pass with the .env of the working "
                 b"directory; see addrsync(1))\n")
        for args in (["--help"], ["-h"], ["run", "now"], [""]):
            with self.subTest(args), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, EnvFile.MISSING, args=args)
                self.assertEqual((result.code, result.stdout, result.stderr), (2, b"", usage))
                self.assertEqual((result.requests, result.connects, net.problems), ([], [], []))

    def test_reader_of_the_output_going_away_stops_nothing(self):
        zones = {"example.com": [record(str(n), f"h{n}.example.com", OLD) for n in (1, 2, 3)]}
        with self.internet(zones) as net:
            result = self.run_program(net, config("example.com"), streams=Streams.BROKEN_PIPE)
        self.assert_run(net, result, [], [get(), retrieve("example.com")] +
                        [edit("example.com", str(n), f"h{n}") for n in (1, 2, 3)])

    def test_closed_standard_streams_never_take_a_connection(self):
        with self.internet(ONE_OUTDATED) as net:
            result = self.run_program(net, config("example.com"), streams=Streams.CLOSED)
        self.assert_run(net, result, [], ONE_OUTDATED_REQUESTS)

    def test_answer_trickling_forever_ends_at_the_run_time_limit(self):
        # 10 bytes a second, ten times the idle limit's 1 byte a second even on a loaded machine
        trickle = Response(200, b"1" * 10_000, trickle=0.1)
        with self.internet(ONE_OUTDATED, trickle) as net:
            result = self.run_program(net, config("example.com"), small=True)
        self.assert_run(net, result, [], [get()],
                        GET_ADDRESS + "run time limit of 8 seconds reached")
        self.assert_ended_at_limit(result, 8)

    def test_reading_certificates_ends_at_a_time_limit(self):
        """A run trusting locations that take long to read ends in its first handshake while
        certificates are read: at the handshake's limit (10 s, which starts after the run), or
        with the small-limits binary at the run's (8 s), before the handshake's."""
        pki = shared_pki()
        trusted, untrusted = pki.trusted.cert_file, pki.untrusted.cert_file
        stem = simnet.subject_hash(trusted)

        def others(count: int) -> bytes:
            return b"".join(many_certs(untrusted, "unrelated CA", count, same_name=False))

        def ca_file_ending_in_the_ca(made: TrustLocations, count: int) -> dict:
            bundle = made.work / "large.pem"
            bundle.write_bytes(others(count) + trusted.read_bytes())
            return TrustLocations.env(bundle, made.directory())

        def directory_crowded_under_its_name(made: TrustLocations, count: int) -> dict:
            # The right CA at <hash>.0 and `count` of the same name after it, all read.
            directory = made.directory(trusted)
            for n, cert in enumerate(many_certs(trusted, "addrsync simulation CA", count,
                                                same_name=True), 1):
                (directory / f"{stem}.{n}").write_bytes(cert)
            return TrustLocations.env(made.bundle(untrusted), directory)

        def hashed_file_ending_in_the_ca(made: TrustLocations, count: int) -> dict:
            # Each certificate of the file is added to the store, one by one, as from the CA file.
            crowded = others(count) + trusted.read_bytes()
            return TrustLocations.env(made.bundle(untrusted),
                                      made.directory(files={f"{stem}.0": crowded}))

        def hashed_file_after_the_ca(made: TrustLocations, count: int) -> dict:
            directory = made.directory(trusted)
            (directory / f"{stem}.1").write_bytes(others(count))
            return TrustLocations.env(made.bundle(untrusted), directory)

        handshake, run = "TLS handshake timed out", "run time limit of 8 seconds reached"
        for trust, count, small, report, limit in [
            # Decoding them all in the handshake takes longer than the handshake may.
            (ca_file_ending_in_the_ca, 20_000, False, handshake, 10),
            # The run limit (8 s here) before the handshake's.
            (ca_file_ending_in_the_ca, 60_000, True, run, 8),
            # 10,000 take 12 s on a fast machine, too close to the limit for a faster one.
            (directory_crowded_under_its_name, 20_000, False, handshake, 10),
            # Read whole by OpenSSL, the file takes 30 s (Release) to 134 s (sanitizers).
            (hashed_file_ending_in_the_ca, 30_000, False, handshake, 10),
            # The run limit (8 s here) before the handshake's.
            (hashed_file_after_the_ca, 60_000, True, run, 8),
        ]:
            with self.subTest(trust.__name__, count=count):
                env = trust(TrustLocations(self), count)
                with self.internet(ONE_OUTDATED) as net:
                    result = self.run_program(net, config("example.com"), env, small=small)
                self.assert_run(net, result, [], [], GET_ADDRESS + report,
                                connects=[f"{ADDRESS_HOST}:443"])
                self.assert_ended_at_limit(result, limit)

    def test_silent_resolver_ends_at_the_run_time_limit(self):
        # The address host is looked up by the program itself (no proxy) through a resolver that
        # takes every query and answers none, named by a resolv.conf of the run's own, bound
        # over the system's in a private mount namespace.
        resolver = "127.0.0.153"
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a mount namespace")
        with (tempfile.TemporaryDirectory() as directory,
              socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent):
            try:
                silent.bind((resolver, 53))
            except OSError as error:
                self.skipTest(f"cannot listen on {resolver}:53: {error}")
            resolv = Path(directory) / "resolv.conf"
            resolv.write_text(f"nameserver {resolver}\noptions timeout:30 attempts:2\n")
            wrapper = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                       f'mount --bind {resolv} /etc/resolv.conf && exec "$@"', "sh"]
            probe = subprocess.run([*wrapper, "/bin/true"], capture_output=True, check=False)
            if probe.returncode != 0:
                self.skipTest(f"no mount namespace here: {probe.stderr!r}")
            with self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config("example.com"), {"HTTPS_PROXY": None},
                                          small=True, wrapper=wrapper)
            self.assertIsNotNone(silent.recv(512, socket.MSG_DONTWAIT), "no query was made")
        self.assert_run(net, result, [], [], GET_ADDRESS + "run time limit of 8 seconds reached",
                        connects=[])
        self.assert_ended_at_limit(result, 8)


ODD_PARENT = [sys.executable, str(Path(__file__).resolve().parent / "odd_parent.py")]
BACKSTOP_AT = 8 + 2  # the backstop binary's run limit and its backstop's margin
GET_OVER_TIME = GET_ADDRESS + "run time limit of 8 seconds reached"


class Backstop(E2E):
    """The backstop binary (8 s run limit, backstop 2 s after it) held up where nothing of the
    program's own can end the run: in a write to an output nobody reads (e2e/odd_parent.py), after
    the address lookup, whose report the backstop then writes."""

    STUCK = [*ODD_PARENT, "--stdout-room", "0"]  # stdout full: "SERVER IP" never goes out

    def test_backstop_ends_the_run_whatever_its_parent_did(self):
        # Started with SIGALRM blocked, the timer's signal would wait for ever; with stdout and
        # stderr one full pipe, a blocking write of the report would.
        with self.subTest("SIGALRM blocked"), self.internet(ONE_OUTDATED) as net:
            result = self.run_program(net, config("example.com"), program="backstop",
                                      wrapper=[*self.STUCK, "--block-alarm"])
            self.assert_run(net, result, [], [get()], GET_OVER_TIME)
            self.assert_ended_at_limit(result, BACKSTOP_AT)
        with self.subTest("output full"), self.internet(ONE_OUTDATED) as net:
            # Held up writing the first line; the report cannot be written either.
            result = self.run_program(net, config("example.com"), program="backstop",
                                      wrapper=[*ODD_PARENT, "--full-output"])
            self.assertEqual((result.code, result.stdout, result.stderr), (1, b"", b""))
            self.assertEqual([r.summary() for r in result.requests], [get()])
            self.assert_ended_at_limit(result, BACKSTOP_AT)

    def test_a_stray_alarm_signal_is_no_time_limit(self):
        # A SIGALRM from another process 1 s into a run that takes 3 s: nothing happens.
        with self.internet(ONE_OUTDATED, Response(200, IP.encode(), delay=3)) as net:
            result = self.run_program(net, config("example.com"),
                                      wrapper=[*ODD_PARENT, "--alarm-after", "1"])
        self.assert_run(net, result, ONE_OUTDATED_OUT, ONE_OUTDATED_REQUESTS)

    def test_a_long_report_is_written_whole(self):
        # A 1,500-byte domain: the retrieve's report is prepared whole, then the run is held up
        # printing that the domain is up to date (stdout has room for the lines before only).
        domain = "d" * 1492 + ".example"
        before = f"SERVER IP: {IP}\nchecking {domain}\n".encode()
        with self.internet({domain: []}) as net:
            result = self.run_program(net, config(domain), program="backstop",
                                      wrapper=[*ODD_PARENT, "--stdout-room", str(len(before))])
        self.assert_run(net, result, [], [get(), retrieve(domain)],
                        post_url(retrieve_path(domain)) + "run time limit of 8 seconds reached")
        self.assert_ended_at_limit(result, BACKSTOP_AT)

    def assert_stamped(self, result: simnet.RunResult, stamp_of) -> None:
        """The report's stamp lies within the run, as `stamp_of` writes a time.time() value."""
        stamp = STAMP.match(result.stderr)
        self.assertIsNotNone(stamp, result.stderr)
        earliest, latest = stamp_of(int(result.started)), stamp_of(int(result.finished) + 1)
        self.assertTrue(earliest <= stamp.group(1).decode() <= latest,
                        f"stamped {stamp.group(1).decode()}, run was {earliest} to {latest}")

    def test_stamp_is_the_firing_moments_in_its_zone(self):
        # Summer time begins 4 s into the run, before the backstop fires: the stamp is in summer
        # time. (Under right/ zones, unit/run_backstop_test.cpp: there OpenSSL's clock would take
        # the test's certificates, made just now, for not yet valid.)
        switch = datetime.datetime.now(datetime.timezone(TZ_OFFSET)) + datetime.timedelta(seconds=4)
        day = switch.timetuple().tm_yday - 1
        if day >= 364:
            self.skipTest("summer time cannot be made to begin at the end of a year")
        rule = f"{switch:%H:%M:%S}"
        summer = datetime.timezone(datetime.timedelta(hours=6, minutes=30))
        zones = {f"XST-5:30XDT-6:30,{day}/{rule},{day + 1}/{rule}":
                 lambda t: datetime.datetime.fromtimestamp(t, summer).strftime("%Y/%m/%d %H:%M:%S")}
        for zone, stamp_of in zones.items():
            with self.subTest(zone), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config("example.com"), {"TZ": zone},
                                          program="backstop", wrapper=self.STUCK)
                self.assertEqual((result.code, result.stderr[STAMP.match(result.stderr).end():]),
                                 (1, GET_OVER_TIME.encode() + b"\n"))
                self.assert_stamped(result, stamp_of)

    def test_time_zone_that_could_hold_the_run_up_is_refused(self):
        # A FIFO nobody writes, named as a path, as a path after ':' and relative to TZDIR: the
        # C library would wait in open(2) for ever. The report is stamped in UTC.
        made = TrustLocations(self)
        fifo = made.fifo()
        utc = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
            "%Y/%m/%d %H:%M:%S")
        for env in ({"TZ": str(fifo)}, {"TZ": f":{fifo}"},
                    {"TZ": fifo.name, "TZDIR": str(fifo.parent)}):
            with self.subTest(**env), self.internet(ONE_OUTDATED) as net:
                result = self.run_program(net, config("example.com"), env)
                self.assertEqual((result.code, result.stdout, result.requests), (1, b"", []))
                self.assertEqual(result.stderr[STAMP.match(result.stderr).end():],
                                 f"TZ: {fifo} is not a regular file\n".encode())
                self.assert_stamped(result, utc)


def _test_ids(suite) -> list[str]:
    ids = []
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            ids += _test_ids(item)
        else:
            ids.append(item.id().removeprefix(f"{__name__}."))
    return ids


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--addrsync", help="the addrsync binary as configured")
    parser.add_argument("--addrsync-short-spacing",
                        help="addrsync built with the test build's short spacing")
    parser.add_argument("--addrsync-small-limits", help="addrsync built with small limits")
    parser.add_argument("--addrsync-long-spacing",
                        help="addrsync built with small limits and a spacing past its run limit")
    parser.add_argument("--addrsync-short-idle",
                        help="addrsync built with a short idle limit and the configured run limit")
    parser.add_argument("--addrsync-backstop",
                        help="addrsync built with small limits and its backstop 2 s after them")
    parser.add_argument("--addrsync-paced",
                        help="addrsync built with a 100 ms spacing and a 24-second run limit")
    parser.add_argument("--list", action="store_true", help="print the test ids and stop")
    parser.add_argument("--emulator", help="runs cross-built binaries here (qemu-user)")
    args, rest = parser.parse_known_args()
    if args.list:
        print("\n".join(_test_ids(unittest.defaultTestLoader.loadTestsFromModule(
            sys.modules[__name__]))))
        return 0
    programs = {"shipped": args.addrsync, "main": args.addrsync_short_spacing,
                "small": args.addrsync_small_limits, "long spacing": args.addrsync_long_spacing,
                "short idle": args.addrsync_short_idle}
    if not all(programs.values()):
        parser.error("--addrsync, --addrsync-short-spacing, --addrsync-small-limits, "
                     "--addrsync-long-spacing and --addrsync-short-idle are required")
    BINARIES.update({name: str(Path(path).resolve()) for name, path in programs.items()})
    BINARIES.update({name: str(Path(path).resolve()) for name, path in
                     (("backstop", args.addrsync_backstop), ("paced", args.addrsync_paced))
                     if path})
    if args.emulator:
        simnet.EMULATOR[:] = [args.emulator]
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    result = program.result
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        return 77  # CTest's skip status: this machine cannot run the case
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
