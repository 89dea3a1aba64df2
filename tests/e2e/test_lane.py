#!/usr/bin/env python3
"""End-to-end lane against real servers: addrsync through squid to nginx.

    test_lane.py --addrsync BIN [RealServers.test_name ...]
    test_lane.py --list        (one test id per line; needs no binary)

Each case starts its own squid (a forward proxy on a free port, its hosts
file mapping api.ipify.org and api.porkbun.com to the case's loopback
address) and its own nginx (TLS on port 443 of that address, certificates
from the simulation's CA), which proxies to the simulated services over
plain HTTP. So the program speaks to real servers as it does in the field:
CONNECT through a real proxy, TLS and ALPN with a real front end, HTTP/2 or
HTTP/1.1 as that front end allows, and its keep-alive limits and error
pages.

Cases run in parallel: each holds a lock on its own address 127.0.0.N,
taken under the system's temporary directory, for as long as its servers
run. Both servers run as nobody, nginx with the one capability of binding
port 443, their configuration, pid, logs and temporary files in a directory
of the case's own.

Needs root, squid and nginx; without them, or without a loopback address
whose port 443 is free, it exits with 77, which CTest counts as skipped.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import dataclasses
import errno
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import simnet  # noqa: E402
import test_e2e  # noqa: E402
from simnet import (ADDRESS_HOST, PORKBUN_HOST, Cut, edit_path, json_answer,  # noqa: E402
                    record, redirect, retrieve_path, status_report)
from test_e2e import (E2E, closed_port, config, edit, get, listing, post_url,  # noqa: E402
                      retrieve)

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this lane
NGINX = "/usr/sbin/nginx"
SQUID = "/usr/sbin/squid"
SERVICE_USER, SERVICE_GROUP = "nobody", "nogroup"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0
LOG_TIMEOUT = 5.0  # longest wait for squid to log a tunnel the program has closed
ADDRESSES = range(10, 250)  # 127.0.0.N a case may claim
LOCK_DIR = Path(tempfile.gettempdir()) / "addrsync-lane-addresses"

IP = "1.2.3.4"
OLD = "5.6.7.8"
TLS_BOTH = "TLSv1.2 TLSv1.3"

# nginx's own error page for 502, as it sends it with server_tokens off.
BAD_GATEWAY_PAGE = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                    b"<center><h1>502 Bad Gateway</h1></center>\r\n"
                    b"<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n")


class Unavailable(Exception):
    """What the lane needs is not there: the case is skipped."""


# --------------------------------------------------------------------------
# A loopback address of the case's own.

@contextlib.contextmanager
def claimed_address():
    """An address 127.0.0.N whose port 443 is free, locked against other cases until the end."""
    LOCK_DIR.mkdir(mode=0o755, exist_ok=True)
    busy = 0
    for n in ADDRESSES:
        address = f"127.0.0.{n}"
        with open(LOCK_DIR / address, "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # another case has it
            try:
                with socket.socket() as probe:
                    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    probe.bind((address, 443))
            except PermissionError:
                raise Unavailable("port 443 cannot be bound (not root?)") from None
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
                busy += 1  # taken by a server that is not ours
                continue
            yield address
            return
    raise Unavailable(f"no address 127.0.0.{ADDRESSES[0]}-{ADDRESSES[-1]} with port 443 free "
                      f"({busy} in use by other servers)")


def free_port(address: str) -> int:
    with socket.socket() as sock:
        sock.bind((address, 0))
        return sock.getsockname()[1]


# --------------------------------------------------------------------------
# The real servers.

_NGINX_CONF = """\
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log info;
events {{ worker_connections 64; }}
http {{
  log_format lane '$connection $connection_requests $host $server_protocol $ssl_protocol '
                  '$request_method $request_uri $status';
  access_log {dir}/nginx-access.log lane;
  client_body_temp_path {dir}/nginx-body;
  proxy_temp_path {dir}/nginx-proxy;
  fastcgi_temp_path {dir}/nginx-fastcgi;
  uwsgi_temp_path {dir}/nginx-uwsgi;
  scgi_temp_path {dir}/nginx-scgi;
  server_tokens off;
  ssl_protocols {tls};
  keepalive_requests {keepalive_requests};
  proxy_set_header Host $host;
{servers}}}
"""

_NGINX_SERVER = """\
  server {{
    listen {address}:443 ssl{http2};
    server_name {host};
    ssl_certificate {dir}/{host}.pem;
    ssl_certificate_key {dir}/{host}.key;
{extra}    location / {{ proxy_pass http://127.0.0.1:{upstream}; }}
  }}
"""

_SQUID_CONF = """\
http_port {address}:{port}
pid_filename {dir}/squid.pid
cache_log {dir}/squid-cache.log
logformat lane %rm %ru %>Hs
access_log stdio:{dir}/squid-access.log lane
cache_store_log none
coredump_dir {dir}
cache deny all
cache_mem 8 MB
hosts_file {dir}/hosts
dns_nameservers 127.0.0.1
visible_hostname addrsync-lane
pinger_enable off
netdb_filename none
shutdown_lifetime 0 seconds
acl loopback src 127.0.0.0/8
acl tls_port port 443
acl CONNECT method CONNECT
http_access deny !CONNECT
http_access deny !tls_port
http_access allow loopback
http_access deny all
"""


def as_service_user(*capabilities: str) -> list[str]:
    """The argv prefix that runs a command as the service user with only `capabilities`.

    The command is sent SIGTERM when the test process dies, so that a case killed from outside
    (a CTest time-out, an interrupt) leaves no server behind."""
    argv = ["setpriv", f"--reuid={SERVICE_USER}", f"--regid={SERVICE_GROUP}", "--clear-groups",
            "--pdeathsig=TERM"]
    for capability in capabilities:
        argv += [f"--inh-caps=+{capability}", f"--ambient-caps=+{capability}"]
    return argv + ["--"]


@dataclasses.dataclass(frozen=True)
class NginxLine:
    connection: str
    host: str
    protocol: str
    tls: str
    method: str
    path: str
    status: int


class SquidNginx:
    """squid and nginx for one case, started and stopped together."""

    def __init__(self, address: str, pki: simnet.Pki, upstreams: dict[str, int], http2: bool,
                 tls: str, keepalive_requests: int, extra: dict[str, str] | None = None):
        self.address = address
        self.squid_port = free_port(address)
        self.dir = Path(tempfile.mkdtemp(prefix="addrsync-lane-"))
        user = pwd.getpwnam(SERVICE_USER)
        os.chown(self.dir, user.pw_uid, user.pw_gid)
        for host in upstreams:
            cert, key = pki.trusted.leaf_files(host)
            shutil.copy(cert, self.dir / f"{host}.pem")
            shutil.copy(key, self.dir / f"{host}.key")
            os.chown(self.dir / f"{host}.key", user.pw_uid, user.pw_gid)
            os.chmod(self.dir / f"{host}.key", 0o600)
        servers = "".join(_NGINX_SERVER.format(address=address, http2=" http2" if http2 else "",
                                               host=host, dir=self.dir, upstream=port,
                                               extra=(extra or {}).get(host, ""))
                          for host, port in upstreams.items())
        (self.dir / "nginx.conf").write_text(_NGINX_CONF.format(
            dir=self.dir, tls=tls, keepalive_requests=keepalive_requests, servers=servers))
        (self.dir / "squid.conf").write_text(_SQUID_CONF.format(
            address=address, port=self.squid_port, dir=self.dir))
        (self.dir / "hosts").write_text(f"{address} {' '.join(upstreams)}\n")
        self._processes: dict[str, subprocess.Popen] = {}

    @property
    def proxy_url(self) -> str:
        return f"http://{self.address}:{self.squid_port}"

    def start(self) -> None:
        self._spawn("nginx", [*as_service_user("net_bind_service"), NGINX, "-p", str(self.dir),
                              "-c", str(self.dir / "nginx.conf"),
                              "-e", str(self.dir / "nginx-error.log")])
        # A service name of its own: squid names its shared-memory segments after it, and two
        # squids of one name (cases of this suite or another run at the same time) collide.
        service = "lane" + "".join(c for c in self.dir.name if c.isalnum())
        self._spawn("squid", [*as_service_user(), SQUID, "-N", "-n", service,
                              "-f", str(self.dir / "squid.conf")])
        deadline = time.monotonic() + START_TIMEOUT
        # Ready when nginx accepts on 443 and squid says it accepts: a probe of squid's port
        # would be logged as a transaction of its own.
        while not (self._accepts(self.address, 443)
                   and "Accepting HTTP Socket connections" in self._read("squid-cache.log")):
            for name, process in self._processes.items():
                if process.poll() is not None:
                    raise RuntimeError(f"{name} exited with {process.returncode}:\n"
                                       + self._read(f"{name}-error.log")
                                       + self._read(f"{name}-cache.log") + self._output(name))
            if time.monotonic() > deadline:
                raise RuntimeError(f"servers not ready after {START_TIMEOUT:.0f} s")
            time.sleep(0.02)

    def settle(self, tunnels: int) -> None:
        """Waits until squid has logged `tunnels` tunnels (at most LOG_TIMEOUT)."""
        deadline = time.monotonic() + LOG_TIMEOUT
        while len(self.tunnels()) < tunnels and time.monotonic() < deadline:
            time.sleep(0.02)

    def stop(self) -> None:
        """Stops both servers, each after its own graceful shutdown; idempotent."""
        signals = {"nginx": signal.SIGQUIT, "squid": signal.SIGTERM}
        for name, process in self._processes.items():
            if process.poll() is None:
                process.send_signal(signals[name])
        for name, process in self._processes.items():
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)  # its own session: the workers too
                process.wait()

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tunnels(self) -> list[str]:
        """Squid's access log: "CONNECT host:port status" per tunnel, as each one ended."""
        return self._read("squid-access.log").splitlines()

    def nginx_requests(self) -> list[NginxLine]:
        lines = []
        for line in self._read("nginx-access.log").splitlines():
            connection, _, host, protocol, tls, method, path, status = line.split(" ")
            lines.append(NginxLine(connection, host, protocol, tls, method, path, int(status)))
        return lines

    def nginx_errors(self) -> list[str]:
        """nginx's error log from level "error" up."""
        return [line for line in self._read("nginx-error.log").splitlines()
                if any(f"[{level}]" in line for level in ("error", "crit", "alert", "emerg"))]

    def _spawn(self, name: str, argv: list[str]) -> None:
        with open(self.dir / f"{name}.out", "wb") as output:
            self._processes[name] = subprocess.Popen(
                argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True)

    def _read(self, name: str) -> str:
        path = self.dir / name
        return path.read_text(errors="replace") if path.exists() else ""

    def _output(self, name: str) -> str:
        return self._read(f"{name}.out")

    @staticmethod
    def _accepts(address: str, port: int) -> bool:
        with socket.socket() as probe:
            probe.settimeout(1)
            return probe.connect_ex((address, port)) == 0


# --------------------------------------------------------------------------
# The cases.

ZONES = {
    "example.com": [record("11", "example.com", OLD), record("12", "www.example.com", OLD),
                    record("13", "mail.example.com", IP),
                    record("14", "example.com", "2606:4700::6810:84e5", "AAAA")],
    "example.net": [record("21", "home.example.net", IP)],
    "example.info": [record("31", "www.example.info", OLD)],
}
DOMAINS = ("example.com", "example.net")
SYNCED_OUT = [f"SERVER IP: {IP}", "checking example.com", "UPDATED example.com",
              "UPDATED www.example.com", "checking example.net", "example.net is up to date"]
SYNCED_REQUESTS = [get(), retrieve("example.com"), edit("example.com", "11", "", IP),
                   edit("example.com", "12", "www", IP), retrieve("example.net")]
NOT_OPTED_IN = status_report(
    400, b'{"status":"ERROR","message":"Domain is not opted in to API access."}')
RETRIEVE_URL = post_url(retrieve_path("example.com"))
# The retrieve answer of example.com cut off half-way upstream, and what of it reaches the program.
CUT_ANSWER = dataclasses.replace(listing(*ZONES["example.com"]), cut=Cut.MID_BODY)
CUT_MISSING = len(CUT_ANSWER.body) - len(CUT_ANSWER.body) // 2
# A page that confirms anything, and nginx's redirect to it behind a blank Location (its own, as
# `return 301` makes it; nginx passes one Location of an upstream's on): followed as a GET
# without the body, an edit would be taken for done.
MOVED_PATH = "/moved"
TWO_LOCATIONS = "redirect with status 301 has 2 Location headers"
INFO_RETRIEVE = retrieve_path("example.info")
INFO_EDIT = edit_path("example.info", "31")


def blank_location_first(path: str) -> str:
    """An nginx location answering `path` with 301, a blank Location, then the moved page."""
    return (f"    location = {path} {{ add_header Location \"https://{ADDRESS_HOST}{MOVED_PATH}\" "
            f"always; return 301; }}\n")


INFO_OUT = [f"SERVER IP: {IP}", "checking example.info"]


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    http2: bool
    stdout: list[str]
    requests: list[tuple]  # what the simulated services receive
    report: bytes | None = None  # the stamped report on stderr; None: success
    domains: tuple[str, ...] = DOMAINS
    tls: str = TLS_BOTH
    keepalive_requests: int = 1000  # nginx's default
    fault: str | None = None  # "cut": the retrieve answer; "gone": the provider's upstream
    # The provider's answer to the first request of an operation ("retrieve" or "edit") of the
    # first domain, in place of its own; the fake provider's rate limit (None: the spacing).
    answer: tuple[str, Response] | None = None
    window: float | None = None
    nginx_location: str | None = None  # a location block of nginx's for the provider
    # What nginx logs besides: the statuses of the run's last requests (the others 200), a
    # request it answered itself without the upstream, and its errors (a part of each line).
    last_statuses: tuple[int, ...] = (200,)
    answered_by_nginx: tuple | None = None
    nginx_errors: tuple[str, ...] = ()

    @property
    def protocol(self) -> str:
        return "HTTP/2.0" if self.http2 else "HTTP/1.1"

    @property
    def negotiated_tls(self) -> str:
        return self.tls.split()[-1]

    def served_requests(self) -> list[tuple]:
        """(host, method, path, status) of each request nginx logs, in order."""
        served = [(host, method, path) for host, method, path, _ in self.requests]
        if self.answered_by_nginx:
            served.append(self.answered_by_nginx)
        statuses = [200] * (len(served) - len(self.last_statuses)) + list(self.last_statuses)
        return [(*request, status) for request, status in zip(served, statuses)]

    def connections(self) -> list[list[tuple]]:
        """The requests nginx serves, grouped by connection: one per host, or one per request
        when nginx closes after each."""
        served = self.served_requests()
        if self.keepalive_requests == 1:
            return [[request] for request in served]
        hosts = list(dict.fromkeys(request[0] for request in served))
        return [[request for request in served if request[0] == host] for host in hosts]


def _cases() -> list[Case]:
    cases = []
    for http2 in (True, False):
        protocol = "http2" if http2 else "http1"
        cut_report = (RETRIEVE_URL + "HTTP/2 stream 1 was not closed cleanly: "
                      "INTERNAL_ERROR (err 2)" if http2
                      else RETRIEVE_URL + f"transfer closed with {CUT_MISSING} bytes remaining "
                                          "to read")
        cases += [
            # HTTP/2 over TLS 1.3, HTTP/1.1 over TLS 1.2 alone.
            Case(f"happy_path_{protocol}", http2, SYNCED_OUT, SYNCED_REQUESTS,
                 tls=TLS_BOTH if http2 else "TLSv1.2"),
            Case(f"one_request_per_connection_{protocol}", http2, SYNCED_OUT, SYNCED_REQUESTS,
                 keepalive_requests=1),
            Case(f"error_status_{protocol}", http2, SYNCED_OUT[:4] + ["checking example.org"],
                 SYNCED_REQUESTS[:4] + [retrieve("example.org")], NOT_OPTED_IN,
                 domains=("example.com", "example.org"), last_statuses=(400,)),
            Case(f"body_cut_upstream_{protocol}", http2, SYNCED_OUT[:2], SYNCED_REQUESTS[:2],
                 cut_report.encode(), fault="cut",
                 nginx_errors=("upstream prematurely closed connection while reading upstream",)),
            Case(f"upstream_gone_{protocol}", http2, SYNCED_OUT[:2], SYNCED_REQUESTS[:1],
                 status_report(502, BAD_GATEWAY_PAGE),
                 fault="gone", last_statuses=(502,),
                 answered_by_nginx=(PORKBUN_HOST, "POST", retrieve_path("example.com")),
                 nginx_errors=("connect() failed (111: Connection refused) while connecting to "
                               "upstream",)),
            # Every Location header reaches the program, and a redirect with two is not
            # followed; a 307 is followed with the method and body.
            Case(f"blank_location_first_retrieve_{protocol}", http2, INFO_OUT, [get()],
                 (post_url(INFO_RETRIEVE) + TWO_LOCATIONS).encode(), domains=("example.info",),
                 nginx_location=blank_location_first(INFO_RETRIEVE), last_statuses=(301,),
                 answered_by_nginx=(PORKBUN_HOST, "POST", INFO_RETRIEVE)),
            Case(f"blank_location_first_edit_{protocol}", http2, INFO_OUT,
                 [get(), retrieve("example.info")], (post_url(INFO_EDIT) + TWO_LOCATIONS).encode(),
                 domains=("example.info",), nginx_location=blank_location_first(INFO_EDIT),
                 last_statuses=(301,), answered_by_nginx=(PORKBUN_HOST, "POST", INFO_EDIT)),
            Case(f"edit_redirected_307_{protocol}", http2, INFO_OUT + ["UPDATED www.example.info"],
                 [get(), retrieve("example.info"), *[edit("example.info", "31", "www")] * 2],
                 domains=("example.info",), window=0,
                 answer=("edit", redirect(307, f"https://{PORKBUN_HOST}{INFO_EDIT}")),
                 last_statuses=(307, 200)),
        ]
    return cases


CASES = {case.name: case for case in _cases()}


class RealServers(E2E):
    """One test per case of the table (added below), so that CTest runs them apart and in
    parallel."""

    WINDOW = simnet.PROVIDER_SPACING  # the binary as configured

    def run_case(self, case: Case) -> None:
        try:
            address = self.enterContext(claimed_address())
        except Unavailable as reason:
            self.skipTest(str(reason))
        net = self.enterContext(self.internet(ZONES, IP, window=case.window))
        if case.fault == "cut":
            net.sites[PORKBUN_HOST].override("retrieve", "example.com", 1, CUT_ANSWER)
        if case.answer:
            net.sites[PORKBUN_HOST].override(case.answer[0], case.domains[0], 1, case.answer[1])
        net.sites[ADDRESS_HOST].pages[MOVED_PATH] = json_answer({"status": "SUCCESS"})
        upstreams = {ADDRESS_HOST: net.serve_plain(ADDRESS_HOST),
                     PORKBUN_HOST: closed_port() if case.fault == "gone"
                     else net.serve_plain(PORKBUN_HOST)}
        servers = SquidNginx(address, test_e2e.shared_pki(), upstreams, case.http2, case.tls,
                              case.keepalive_requests, {PORKBUN_HOST: case.nginx_location or ""})
        self.addCleanup(servers.close)
        servers.start()
        result = self.run_program(net, config(*case.domains), {"HTTPS_PROXY": servers.proxy_url})
        connections = case.connections()
        servers.settle(len(connections))
        servers.stop()

        # Tunnels end in any order: compared sorted, like the provider's edits.
        tunnels = sorted(f"CONNECT {group[0][0]}:443 200" for group in connections)
        result = dataclasses.replace(result, connects=sorted(servers.tunnels()))
        self.assert_run(net, result, case.stdout, case.requests, case.report, connects=tunnels)
        self.assertEqual({request.via for request in result.requests}, {"upstream"})

        logged = servers.nginx_requests()
        self.assertEqual(sorted((line.host, line.method, line.path, line.status)
                                for line in logged), sorted(case.served_requests()))
        self.assertEqual({(line.protocol, line.tls) for line in logged},
                         {(case.protocol, case.negotiated_tls)})
        per_connection = collections.Counter(line.connection for line in logged)
        self.assertEqual(sorted(per_connection.values()),
                         sorted(len(group) for group in connections))
        errors = servers.nginx_errors()
        self.assertEqual(len(errors), len(case.nginx_errors), errors)
        for line, expected in zip(errors, case.nginx_errors):
            self.assertIn(expected, line)


for _case in CASES.values():
    setattr(RealServers, f"test_{_case.name}", lambda self, case=_case: self.run_case(case))


def unavailable() -> str | None:
    """Why the lane cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return "not root: nginx must bind port 443"
    missing = [path for path in (NGINX, SQUID) if not os.access(path, os.X_OK)]
    if missing or shutil.which("setpriv") is None:
        return f"missing {' '.join(missing) or 'setpriv'} (Debian's nginx-light, squid)"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--addrsync", help="the addrsync binary")
    parser.add_argument("--list", action="store_true", help="print the test ids and stop")
    parser.add_argument("--emulator", help="runs a cross-built binary here (qemu-user)")
    args, rest = parser.parse_known_args()
    if args.list:
        print("\n".join(f"RealServers.test_{name}" for name in CASES))
        return 0
    if not args.addrsync:
        parser.error("--addrsync is required")
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    test_e2e.BINARIES["main"] = str(Path(args.addrsync).resolve())
    if args.emulator:
        simnet.EMULATOR[:] = [args.emulator]
    program = unittest.main(module=__name__, argv=[sys.argv[0], *rest], exit=False)
    outcome = program.result
    if not outcome.wasSuccessful():
        return 1
    if outcome.skipped and len(outcome.skipped) == outcome.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
