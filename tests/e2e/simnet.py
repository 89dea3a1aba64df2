"""A simulated internet on loopback for running addrsync end to end.

An HTTP proxy on 127.0.0.1 accepts CONNECT, terminates TLS inside the
tunnel with a certificate from a throw-away CA and hands every request to
the fake site registered for the tunnel's host.  A plain TLS server on
127.0.0.1 serves the host "localhost" directly, for runs that bypass the
proxy.  A fake can also be served over plain HTTP, as the upstream of a
real TLS front end that stands in for its host.  Everything that arrives
is recorded; anything a fake finds wrong with a request is recorded as a
problem, so a test can fail on it even if the program happened to cope
with the answer.

Only the Python standard library and the `openssl` command are used.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import enum
import http
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import string
import struct
import subprocess
import tempfile
import threading
import time
import traceback
import urllib.parse
from pathlib import Path
from typing import Callable, Iterable


def _host_of(variable: str, default: str) -> str:
    url = os.environ.get(variable, default)
    parts = urllib.parse.urlsplit(url)
    if (parts.scheme != "https" or not parts.hostname or parts.port is not None
            or parts.path not in ("", "/") or parts.query or parts.fragment or "@" in url):
        raise SystemExit(f"simnet: {variable}={url}: the simulated services stand in only for "
                         "https://HOST/")
    return parts.hostname


# The hosts the program under test was built for (the build's ADDRSYNC_ADDRESS_URL and
# ADDRSYNC_PROVIDER_ENDPOINT, which CTest hands over), or the built-in ones.
ADDRESS_HOST = _host_of("SIMNET_ADDRESS_URL", "https://api.ipify.org/")
PORKBUN_HOST = _host_of("SIMNET_PROVIDER_ENDPOINT", "https://api.porkbun.com")
API_PREFIX = "/api/json/v3/dns/"
# Seconds the fake provider wants between two requests with one key: the spacing the program
# under test was built with (the build's ADDRSYNC_PROVIDER_SPACING_MS, which CTest hands over),
# or the real API's one request a second.
PROVIDER_SPACING = int(os.environ.get("SIMNET_PROVIDER_SPACING_MS", "1000")) / 1000

# Guards against a hung program, never limits a test relies on: the longest the harness waits
# for one run to end, for a client's next bytes on a live connection, and holds a connection
# silent. At least 5x the slowest run on a 2-core machine under the sanitizers or qemu (12 s:
# an answer 11.5 s late), so a slow machine never turns a run into a failure; the program's own
# limits (handshake 10 s, idle, run) end a correct run long before.
RUN_GUARD = 180.0
IO_TIMEOUT = RUN_GUARD
HOLD_LIMIT = RUN_GUARD
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024
OPENSSL_TIMEOUT = 30.0  # one openssl command making a key or a certificate: well under 1 s
# Put before the program's path when it is started: the emulator of a cross-built program, if any.
EMULATOR: list[str] = []


# --------------------------------------------------------------------------
# What addrsync is expected to put on the wire, written independently of it.

_HTML_SAFE = (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
              ("\u2028", "\\u2028"), ("\u2029", "\\u2029"))
_SEGMENT_SAFE = "-._~!$&'()*+,;=:@"
_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)


def json_body(members: dict[str, str]) -> bytes:
    """A request body: compact JSON, members sorted, HTML-safe escapes."""
    text = json.dumps(dict(sorted(members.items())), ensure_ascii=False,
                      separators=(",", ":"))
    for char, escape in _HTML_SAFE:
        text = text.replace(char, escape)
    return text.encode("utf-8")


def status_report(status: int, shown):
    """The report of an answer whose status is 300 or more, `shown` being its body as the report
    shows it (str or bytes, and so is the report)."""
    if isinstance(shown, bytes):
        return f"Response failed with status code: {status} and\nbody: ".encode() + shown + b"\n"
    return f"Response failed with status code: {status} and\nbody: {shown}\n"


def path_segment(text: str) -> str:
    """`text` percent-encoded as exactly one URL path segment."""
    if text in (".", ".."):
        return "%2E" * len(text)
    return urllib.parse.quote(text, safe=_SEGMENT_SAFE)


def ascii_lower(text: str) -> str:
    return text.translate(_ASCII_LOWER)


def subdomain_of(name: str, domain: str) -> str | None:
    """The edit's "name" for a record called `name`, or None if outside."""
    if ascii_lower(name) == ascii_lower(domain):
        return ""
    suffix = "." + domain
    if len(name) > len(suffix) and ascii_lower(name).endswith(ascii_lower(suffix)):
        return name[:-len(suffix)]
    return None


def retrieve_path(domain: str) -> str:
    return f"{API_PREFIX}retrieve/{path_segment(domain)}"


def edit_path(domain: str, record_id: str) -> str:
    return f"{API_PREFIX}edit/{path_segment(domain)}/{path_segment(record_id)}"


def retrieve_body(apikey: str, secret: str) -> bytes:
    return json_body({"apikey": apikey, "secretapikey": secret})


def edit_body(apikey: str, secret: str, content: str, name: str) -> bytes:
    return json_body({"apikey": apikey, "secretapikey": secret, "content": content,
                      "name": name, "ttl": "600", "type": "A"})


# --------------------------------------------------------------------------
# Certificates.

def _openssl(directory: Path, *args: str) -> None:
    subprocess.run(["openssl", *args], cwd=directory, check=True,
                   capture_output=True, timeout=OPENSSL_TIMEOUT)


_EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")

_CA_CONFIG = """\
[req]
distinguished_name = dn
x509_extensions = v3_ca
prompt = no
[dn]
CN = {name}
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_intermediate]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

_LEAF_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {host}
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:{host}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


# What "openssl ca" needs to sign a request with chosen dates.
_SIGN_CONFIG = """\
[ca]
default_ca = sim
[sim]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


class CertAuthority:
    """A short-lived CA that issues server certificates on demand: a root, or an intermediate
    CA whose certificate `parent` signs."""

    def __init__(self, directory: Path, name: str, parent: CertAuthority | None = None):
        self.dir = directory
        self.dir.mkdir(parents=True)
        (self.dir / "ca.cnf").write_text(_CA_CONFIG.format(name=name))
        if parent is None:
            _openssl(self.dir, "req", "-x509", "-config", "ca.cnf", *_EC_KEY,
                     "-keyout", "ca.key", "-out", "ca.pem", "-days", "2")
        else:
            _openssl(self.dir, "req", "-new", "-config", "ca.cnf", *_EC_KEY,
                     "-keyout", "ca.key", "-out", "ca.csr")
            _openssl(self.dir, "x509", "-req", "-in", "ca.csr", "-CA", str(parent.cert_file),
                     "-CAkey", str(parent.dir / "ca.key"), "-set_serial", "1", "-days", "2",
                     "-extfile", "ca.cnf", "-extensions", "v3_intermediate", "-out", "ca.pem")
        self.cert_file = self.dir / "ca.pem"
        self._serial = 1000
        self._contexts: dict[str, ssl.SSLContext] = {}
        self._files: dict[str, tuple[Path, Path]] = {}
        self._lock = threading.Lock()

    def server_context(self, host: str, expired: bool = False) -> ssl.SSLContext:
        """A server-side TLS context presenting a certificate for `host`.

        An expired certificate was valid for one day, years ago."""
        with self._lock:
            if (host, expired) not in self._contexts:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(*self._issue(host, expired))
                self._contexts[(host, expired)] = context
            return self._contexts[(host, expired)]

    def _issue(self, host: str, expired: bool) -> tuple[Path, Path]:
        self._serial += 1
        stem = f"leaf{self._serial}"
        (self.dir / f"{stem}.cnf").write_text(_LEAF_CONFIG.format(host=host))
        _openssl(self.dir, "req", "-new", "-config", f"{stem}.cnf", *_EC_KEY,
                 "-keyout", f"{stem}.key", "-out", f"{stem}.csr")
        if expired:
            # Only "openssl ca" can set dates in the past.
            (self.dir / "index.txt").touch()
            (self.dir / "sign.cnf").write_text(_SIGN_CONFIG)
            _openssl(self.dir, "ca", "-batch", "-config", "sign.cnf", "-in", f"{stem}.csr",
                     "-notext", "-startdate", "20200101000000Z",
                     "-enddate", "20200102000000Z", "-extfile", f"{stem}.cnf",
                     "-extensions", "leaf", "-out", f"{stem}.pem")
        else:
            _openssl(self.dir, "x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem",
                     "-CAkey", "ca.key", "-set_serial", str(self._serial), "-days", "2",
                     "-extfile", f"{stem}.cnf", "-extensions", "leaf", "-out", f"{stem}.pem")
        return self.dir / f"{stem}.pem", self.dir / f"{stem}.key"

    def leaf_files(self, host: str) -> tuple[Path, Path]:
        """Certificate and key files for `host`, for a server of another program."""
        with self._lock:
            if host not in self._files:
                self._files[host] = self._issue(host, False)
            return self._files[host]

    def hashed_dir(self) -> Path:
        """A directory holding this CA in the layout SSL_CERT_DIR expects."""
        directory = self.dir / "hashed"
        if not directory.exists():
            hashed_dir(directory, [self.cert_file])
        return directory


def subject_hash(cert_file: Path) -> str:
    """The name OpenSSL looks a certificate up by in a hashed directory, less its ".N"."""
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert_file)],
                          check=True, capture_output=True, text=True,
                          timeout=OPENSSL_TIMEOUT).stdout.strip()


def hashed_dir(directory: Path, cert_files: Iterable[Path]) -> Path:
    """A new directory holding `cert_files` in the layout SSL_CERT_DIR expects: each named by
    its subject hash, numbered from .0 where names collide."""
    directory.mkdir()
    for cert_file in cert_files:
        stem = subject_hash(cert_file)
        number = 0
        while (directory / f"{stem}.{number}").exists():
            number += 1
        shutil.copy(cert_file, directory / f"{stem}.{number}")
    return directory


class Pki:
    """The CA every simulated host uses, and an unrelated one nobody uses; on first use, an
    intermediate CA below the first, and an impostor with the first one's name and another
    key."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="simnet-pki-"))
        self.trusted = CertAuthority(self.dir / "trusted", "addrsync simulation CA")
        self.untrusted = CertAuthority(self.dir / "untrusted", "unrelated CA")
        self._intermediate: CertAuthority | None = None
        self._impostor: CertAuthority | None = None
        self._lock = threading.Lock()

    @property
    def intermediate(self) -> CertAuthority:
        with self._lock:
            if self._intermediate is None:
                self._intermediate = CertAuthority(
                    self.dir / "intermediate", "addrsync simulation intermediate CA",
                    self.trusted)
            return self._intermediate

    @property
    def impostor(self) -> CertAuthority:
        with self._lock:
            if self._impostor is None:
                self._impostor = CertAuthority(self.dir / "impostor", "addrsync simulation CA")
            return self._impostor

    def close(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------------
# HTTP messages.

@dataclasses.dataclass(frozen=True)
class Request:
    via: str  # "proxy" (inside a CONNECT tunnel), "direct" or "upstream" (plain HTTP)
    host: str
    port: int
    method: str
    path: str
    headers: tuple[tuple[str, str], ...]
    body: bytes
    # What the program had written to stdout when the request arrived.
    stdout_before: bytes | None = dataclasses.field(default=None, compare=False)
    # time.monotonic() when the whole request had arrived, before any answer to it left.
    arrived: float = dataclasses.field(default=0.0, compare=False)

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def authority(self) -> str:
        return self.host if self.port == 443 else f"{self.host}:{self.port}"

    def summary(self) -> tuple[str, str, str, bytes]:
        return self.host, self.method, self.path, self.body


class Cut(enum.Enum):
    BEFORE_STATUS = "before the status line"
    AFTER_HEAD = "after the head"
    MID_BODY = "in the middle of the body"


@dataclasses.dataclass(frozen=True)
class Response:
    status: int = 200
    body: bytes = b""
    content_type: str | None = "text/plain"
    headers: tuple[tuple[str, str], ...] = ()
    stall: bool = False  # send the head, then stay silent
    delay: float = 0.0  # seconds of silence before the head
    # Break the connection off instead of answering in full: before the status line, after the
    # head, or half-way through the body.
    cut: Cut | None = None
    reset: bool = False  # break off with a TCP reset rather than closing the connection
    trickle: float = 0.0  # seconds between the body's bytes, sent one at a time
    # Seconds between the bytes of a header line that never ends, sent after the status line
    # in place of the rest of the answer.
    endless_header: float = 0.0

    def __post_init__(self):
        if self.reset and self.cut is None:
            raise ValueError("reset needs a cut")

    def head(self) -> bytes:
        try:
            reason = http.HTTPStatus(self.status).phrase
        except ValueError:
            reason = "Status"
        lines = [f"HTTP/1.1 {self.status} {reason}"]
        if self.content_type is not None:
            lines.append(f"Content-Type: {self.content_type}")
        lines += [f"{key}: {value}" for key, value in self.headers]
        lines.append(f"Content-Length: {len(self.body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def text(body: bytes | str, status: int = 200) -> Response:
    if isinstance(body, str):
        body = body.encode("utf-8")
    return Response(status, body)


def json_answer(value, status: int = 200) -> Response:
    return Response(status, json.dumps(value, separators=(",", ":")).encode(), "application/json")


def redirect(status: int, location: str) -> Response:
    return Response(status, b"", None, (("Location", location),))


class BadRequest(Exception):
    """Raised by a fake for a request addrsync should never have sent."""


def _parse_head(blob: bytes) -> tuple[str, str, tuple[tuple[str, str], ...]]:
    lines = blob.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[2] not in ("HTTP/1.0", "HTTP/1.1"):
        raise ValueError(f"bad request line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        if line:
            key, sep, value = line.partition(":")
            if not sep:
                raise ValueError(f"bad header line {line!r}")
            headers.append((key.strip(), value.strip()))
    return parts[0], parts[1], tuple(headers)


def _read_head_unbuffered(sock: socket.socket) -> bytes | None:
    # Byte by byte, so that nothing after the CONNECT head (the TLS
    # ClientHello) is swallowed before the socket is wrapped.
    data = bytearray()
    while not data.endswith(b"\r\n\r\n"):
        if len(data) >= MAX_HEAD:
            raise ValueError("request head too long")
        byte = sock.recv(1)
        if not byte:
            return None
        data += byte
    return bytes(data[:-4])


def _read_request(rfile, send_continue: Callable[[], None]):
    """(method, target, headers, body) of the next request, None at EOF."""
    blob = bytearray()
    while True:
        line = rfile.readline(MAX_HEAD)
        if not line:
            if blob:
                raise ValueError("connection closed inside a request head")
            return None
        if line == b"\r\n":
            break
        blob += line
        if len(blob) >= MAX_HEAD:
            raise ValueError("request head too long")
    method, target, headers = _parse_head(bytes(blob).removesuffix(b"\r\n"))
    fields = {key.lower(): value for key, value in headers}
    if "transfer-encoding" in fields:
        raise ValueError("request body not sent with a Content-Length")
    length = int(fields.get("content-length", "0"))
    if length > MAX_BODY:
        raise ValueError("request body too large")
    if fields.get("expect", "").lower() == "100-continue":
        send_continue()
    body = rfile.read(length)
    if len(body) != length:
        raise ValueError("connection closed inside a request body")
    return method, target, headers, body


# --------------------------------------------------------------------------
# Fake sites.  A site is anything with handle(Request) -> Response.

class Site:
    """A host answering GET requests without a body from a table of pages."""

    def __init__(self, pages: dict[str, Response]):
        self.pages = dict(pages)

    def handle(self, request: Request) -> Response:
        if request.method != "GET":
            raise BadRequest(f"expected GET, got {request.method}")
        if request.body or request.header("Content-Length") not in (None, "0"):
            raise BadRequest("GET carries a body")
        if request.path not in self.pages:
            raise BadRequest(f"no page at {request.path}")
        return self.pages[request.path]


def address_site(answer: Response) -> Site:
    return Site({"/": answer})


def redirect_chain(host: str, count: int, final: Response,
                   statuses: Iterable[int] = (301, 302, 307)) -> Site:
    """`count` redirects from "/" through /hop/1.. to `final`.

    Locations alternate between absolute and relative forms."""
    statuses = list(statuses)
    pages = {}
    for hop in range(count):
        here = "/" if hop == 0 else f"/hop/{hop}"
        there = f"/hop/{hop + 1}"
        location = there if hop % 2 else f"https://{host}{there}"
        pages[here] = redirect(statuses[hop % len(statuses)], location)
    pages["/" if count == 0 else f"/hop/{count}"] = final
    return Site(pages)


def record(record_id: str, name: str, content: str, type: str = "A",
           ttl: str = "600") -> dict:
    """A DNS record as Porkbun's retrieve answer lists it."""
    return {"id": record_id, "name": name, "type": type, "content": content,
            "ttl": ttl, "prio": "0", "notes": ""}


class RateRefusal(enum.Enum):
    """How the provider's front end answers a request that came too soon after the last."""
    PAGE_503 = "503 with the front proxy's HTML page"
    CHALLENGE_202 = "202 with a WAF challenge page"
    TOO_MANY_429 = "429 with a short text"


SERVICE_UNAVAILABLE_PAGE = b"""<html>\r
<head><title>503 Service Temporarily Unavailable</title></head>\r
<body>\r
<center><h1>503 Service Temporarily Unavailable</h1></center>\r
<hr><center>openresty</center>\r
</body>\r
</html>\r
"""

CHALLENGE_PAGE = b"""<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <title></title>
    <script>window.awsWafCookieDomainList = [];</script>
    <script src="/challenge.js" defer></script>
</head>
<body>
    <div id="challenge-container"></div>
    <noscript><h1>JavaScript is disabled</h1></noscript>
</body>
</html>
"""


def rate_refusal(kind: RateRefusal) -> Response:
    """The answer to a request over the rate limit, as the provider's front end gives it."""
    if kind is RateRefusal.PAGE_503:
        return Response(503, SERVICE_UNAVAILABLE_PAGE, "text/html")
    if kind is RateRefusal.TOO_MANY_429:
        return Response(429, b"Too Many Requests\n", "text/plain")
    return Response(202, CHALLENGE_PAGE, "text/html; charset=UTF-8",
                    (("x-amzn-waf-action", "challenge"),))


class Porkbun:
    """Porkbun's JSON API v3 as far as addrsync uses it: retrieve and edit.

    Keeps a record store per domain and applies edits, so a domain listed
    twice is found up to date the second time.  Every request is checked
    for method, path, Content-Type and exact body bytes.  Like the real API,
    it allows one request per `window` seconds per API key: a request that
    arrives sooner after the previous one with its key (by the fake's own
    clock) is refused as `refusal` says, and changes nothing."""

    INVALID_KEY = {"status": "ERROR", "message": "Invalid API key. (002)"}
    NOT_OPTED_IN = {"status": "ERROR", "message": "Domain is not opted in to API access."}

    def __init__(self, apikey: str, secretapikey: str, zones: dict[str, list],
                 window: float = PROVIDER_SPACING,
                 refusal: RateRefusal = RateRefusal.PAGE_503):
        self.apikey = apikey
        self.secretapikey = secretapikey
        self.zones = {domain: copy.deepcopy(records) for domain, records in zones.items()}
        self.window = window
        self.refusal = refusal
        self.handled: list[tuple[str, str]] = []  # (operation, domain) per answered request
        self.arrivals: list[float] = []  # Request.arrived of every request past the checks
        self.refused: list[Request] = []  # requests refused for coming too soon
        self._last_arrival: dict[str, float] = {}  # by API key
        self._overrides: dict[tuple[str, str, int], Response] = {}
        self._front: dict[tuple[str, str], list[Response]] = {}

    def refuse_at_front(self, operation: str, domain: str, answers: list[Response]) -> None:
        """Answer the next requests of `operation` for `domain` with `answers`, one each, in
        order, as the provider's front does before the API sees a request; then serve them."""
        self._front[(operation, ascii_lower(domain))] = list(answers)

    def override(self, operation: str, domain: str, nth: int, answer: Response) -> None:
        """Answer the nth `operation` request for `domain` with `answer`.

        The request is still checked; an overridden edit is not applied."""
        self._overrides[(operation, ascii_lower(domain), nth)] = answer

    def handle(self, request: Request) -> Response:
        if request.method != "POST":
            raise BadRequest(f"expected POST, got {request.method}")
        if request.header("Content-Type") != "application/json":
            raise BadRequest(f"Content-Type is {request.header('Content-Type')!r}")
        operation, domain, record_id = self._parse_path(request.path)
        body = self._parse_body(request.body, operation)
        self.arrivals.append(request.arrived)
        last = self._last_arrival.get(body["apikey"])
        self._last_arrival[body["apikey"]] = request.arrived
        if last is not None and request.arrived - last < self.window:
            self.refused.append(request)
            return rate_refusal(self.refusal)
        front = self._front.get((operation, ascii_lower(domain)))
        if front:
            return front.pop(0)
        if (body["apikey"], body["secretapikey"]) != (self.apikey, self.secretapikey):
            return json_answer(self.INVALID_KEY, 400)
        zone = self._zone(domain)
        if zone is None:
            return json_answer(self.NOT_OPTED_IN, 400)
        self.handled.append((operation, domain))
        nth = sum(1 for done in self.handled
                  if done[0] == operation and ascii_lower(done[1]) == ascii_lower(domain))
        answer = self._overrides.get((operation, ascii_lower(domain), nth))
        if operation == "retrieve":
            return answer or json_answer(
                {"status": "SUCCESS", "cloudflare": "disabled", "records": zone})
        target = self._check_edit(zone, domain, record_id, body)
        if answer:
            return answer
        target["content"] = body["content"]
        target["ttl"] = body["ttl"]
        return json_answer({"status": "SUCCESS"})

    @staticmethod
    def _parse_path(path: str) -> tuple[str, str, str | None]:
        if not path.startswith(API_PREFIX):
            raise BadRequest(f"path {path} is not under {API_PREFIX}")
        operation, _, rest = path[len(API_PREFIX):].partition("/")
        segments = rest.split("/")
        if (operation, len(segments)) not in (("retrieve", 1), ("edit", 2)):
            raise BadRequest(f"no such API path {path}")
        try:
            decoded = [urllib.parse.unquote(segment, errors="strict") for segment in segments]
        except UnicodeDecodeError:
            raise BadRequest(f"path {path} percent-encodes bytes that are not UTF-8") from None
        if [path_segment(segment) for segment in decoded] != segments:
            raise BadRequest(f"path segments of {path} are not encoded as expected")
        return operation, decoded[0], decoded[1] if operation == "edit" else None

    @staticmethod
    def _parse_body(raw: bytes, operation: str) -> dict[str, str]:
        try:
            body = json.loads(raw)
        except ValueError:
            raise BadRequest(f"body is not JSON: {raw!r}") from None
        members = {"apikey", "secretapikey"}
        if operation == "edit":
            members |= {"content", "name", "ttl", "type"}
        if (not isinstance(body, dict) or set(body) != members
                or not all(isinstance(value, str) for value in body.values())):
            raise BadRequest(f"body members are not exactly {sorted(members)} as strings")
        if raw != json_body(body):
            raise BadRequest(f"body bytes {raw!r} are not encoded as expected")
        return body

    def _zone(self, domain: str) -> list | None:
        for name, records in self.zones.items():
            if ascii_lower(name) == ascii_lower(domain):
                return records
        return None

    @staticmethod
    def _check_edit(zone: list, domain: str, record_id: str, body: dict) -> dict:
        targets = [item for item in zone if isinstance(item, dict) and item.get("id") == record_id]
        if len(targets) != 1:
            raise BadRequest(f"edit of unknown record id {record_id!r}")
        target = targets[0]
        if target.get("type") != "A":
            raise BadRequest(f"edit of a record of type {target.get('type')!r}")
        if target.get("content") == body["content"]:
            raise BadRequest(f"edit of record {record_id} that already holds {body['content']!r}")
        if (body["ttl"], body["type"]) != ("600", "A"):
            raise BadRequest(f"edit with ttl {body['ttl']!r} and type {body['type']!r}")
        expected = subdomain_of(target["name"], domain)
        if body["name"] != expected:
            raise BadRequest(f"edit of {target['name']!r} sends name {body['name']!r}, "
                             f"expected {expected!r}")
        return target


# --------------------------------------------------------------------------
# The network itself.

class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, serve_connection: Callable[[socket.socket], None]):
        self._serve_connection = serve_connection
        super().__init__(("127.0.0.1", 0), socketserver.BaseRequestHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def finish_request(self, request, client_address):
        # An answer goes out as head and body in two writes; with Nagle's algorithm the body
        # would wait for the client's delayed ACK of the head, some 40 ms on loopback.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._serve_connection(request)


class EnvFile(enum.Enum):
    MISSING = "no .env at all"
    DIRECTORY = ".env is a directory"
    FIFO = ".env is a FIFO nobody writes to"
    ENDLESS = ".env is a link to /dev/zero"


class Streams(enum.Enum):
    FILES = "stdout and stderr go to files"
    BROKEN_PIPE = "stdout is a pipe whose reader has gone"
    CLOSED = "stdin, stdout and stderr are closed"


@dataclasses.dataclass
class RunResult:
    code: int
    stdout: bytes
    stderr: bytes
    started: float  # time.time() just before the start
    finished: float  # time.time() just after the exit
    elapsed: float
    requests: list[Request]
    connects: list[str]


class Simnet:
    """The proxy, the direct server, the fake sites and what they saw."""

    def __init__(self, pki: Pki | None = None):
        self._own_pki = pki is None
        self.pki = pki or Pki()
        self.sites: dict[str, Site | Porkbun] = {}
        # Fault modes of the proxy, by tunnelled host name.
        self.hang_tls: set[str] = set()  # accept CONNECT, never answer the ClientHello
        self.refuse_connect: dict[str, int] = {}  # answer CONNECT with this status
        self.cert_names: dict[str, str] = {}  # present a certificate for another name
        self.expired_certs: set[str] = set()  # present an expired certificate
        self.foreign_issuer: set[str] = set()  # present a certificate from the untrusted CA
        # Present a certificate from the intermediate CA, without the intermediate's own.
        self.via_intermediate: set[str] = set()
        # Seconds of one simulated round trip: three before each tunnel is granted (TCP, CONNECT,
        # TLS), one before each answer. 0 serves at loopback speed.
        self.latency = 0.0
        self.connects: list[str] = []
        self.requests: list[Request] = []
        self.problems: list[str] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sockets: set[socket.socket] = set()
        self._stdout_file: Path | None = None
        self._tmp = Path(tempfile.mkdtemp(prefix="simnet-"))
        self._servers = [_Server(self._proxy_connection)]
        self.direct_port: int | None = None

    @property
    def proxy_url(self) -> str:
        return f"http://127.0.0.1:{self._servers[0].port}"

    def serve(self, host: str, site):
        self.sites[host] = site
        return site

    def start_direct(self) -> int:
        """Start the direct TLS server for "localhost"; returns its port."""
        if self.direct_port is None:
            server = _Server(self._direct_connection)
            self._servers.append(server)
            self.direct_port = server.port
        return self.direct_port

    def start_https_proxy(self, issuer: CertAuthority | None = None) -> str:
        """A TLS front to the proxy, with a certificate for "localhost" from `issuer` (the
        trusted CA unless given); returns its URL, for HTTPS_PROXY."""
        context = (issuer or self.pki.trusted).server_context("localhost")
        server = _Server(lambda sock: self._tls_front(sock, context))
        self._servers.append(server)
        return f"https://localhost:{server.port}"

    def serve_plain(self, host: str) -> int:
        """Serve `host`'s fake over plain HTTP on 127.0.0.1, as the upstream of a front end that
        terminates TLS for it on port 443; returns the port."""
        server = _Server(lambda sock: self._plain_connection(sock, host))
        self._servers.append(server)
        return server.port

    def close(self) -> None:
        self._stop.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
        shutil.rmtree(self._tmp, ignore_errors=True)
        if self._own_pki:
            self.pki.close()

    def __enter__(self) -> Simnet:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- running the program -------------------------------------------------

    def environment(self, home: Path, overrides: dict[str, str | None]) -> dict[str, str]:
        """The program's whole environment: nothing else is inherited."""
        empty_dir = home / "no-system-certs"
        empty_dir.mkdir(exist_ok=True)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "TZ": "UTC0",
               "LANG": "C.UTF-8", "HTTPS_PROXY": self.proxy_url,
               "SSL_CERT_FILE": str(self.pki.trusted.cert_file),
               "SSL_CERT_DIR": str(empty_dir)}
        # The test runner's sanitizer settings, which belong to the build, not the program.
        env.update({key: value for key, value in os.environ.items()
                    if key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")})
        env.update(overrides)
        return {key: value for key, value in env.items() if value is not None}

    def run(self, binary: str | os.PathLike, env_file=None,
            env: dict[str, str | None] | None = None, timeout: float = RUN_GUARD,
            capture: bool = True, args: Iterable[str] = (), wrapper: Iterable[str] = (),
            streams: Streams = Streams.FILES) -> RunResult:
        """Run `binary` with `args` in a fresh directory holding `env_file` as .env.

        `env_file` is raw bytes, a JSON value, or an EnvFile member; `env`
        adds to or (with None) removes from the base environment. `wrapper`
        is a command line the binary is started by, as its last argument."""
        rundir = Path(tempfile.mkdtemp(prefix="run-", dir=self._tmp))
        workdir = rundir / "cwd"
        workdir.mkdir()
        _write_env_file(workdir, env_file)
        with self._lock:
            first_request, first_connect = len(self.requests), len(self.connects)
            # Files rather than pipes, so that requests can see what was printed before them.
            self._stdout_file = rundir / "stdout" if capture else None
        with contextlib.ExitStack() as files:
            stdout, stderr = ((files.enter_context(open(rundir / name, "w+b"))
                               for name in ("stdout", "stderr")) if capture else (None, None))
            command = [*wrapper, *EMULATOR, os.fspath(binary), *args]
            if streams is Streams.BROKEN_PIPE:
                reader, writer = os.pipe()
                os.close(reader)
                stdout = files.enter_context(open(writer, "wb"))
            elif streams is Streams.CLOSED:
                command = ["/bin/sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh", *command]
            started = time.time()
            clock = time.monotonic()
            process = subprocess.run(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=stderr, timeout=timeout,
                                     env=self.environment(rundir, env or {}))
            elapsed = time.monotonic() - clock
        with self._lock:
            self._stdout_file = None
            return RunResult(process.returncode, _read(rundir / "stdout"), _read(rundir / "stderr"),
                             started, time.time(), elapsed, self.requests[first_request:],
                             self.connects[first_connect:])

    # -- serving -------------------------------------------------------------

    @contextlib.contextmanager
    def _tracked(self, sock: socket.socket):
        with self._lock:
            self._sockets.add(sock)
        try:
            yield sock
        finally:
            with self._lock:
                self._sockets.discard(sock)

    def _problem(self, text: str) -> None:
        with self._lock:
            self.problems.append(text)

    def _proxy_connection(self, sock: socket.socket) -> None:
        with self._tracked(sock):
            sock.settimeout(IO_TIMEOUT)
            try:
                head = _read_head_unbuffered(sock)
                if head is None:
                    return
                method, target, _ = _parse_head(head)
            except (OSError, ValueError) as error:
                self._problem(f"proxy: unreadable request head: {error}")
                return
            if method != "CONNECT":
                self._problem(f"proxy: {method} {target} (only CONNECT is served)")
                sock.sendall(Response(502, b"only CONNECT is served\n").head()
                             + b"only CONNECT is served\n")
                return
            self._tunnel(sock, target)

    def _tunnel(self, sock: socket.socket, target: str) -> None:
        host, _, port = target.rpartition(":")
        with self._lock:
            self.connects.append(target)
        if self.latency and self._pause_until(time.monotonic() + 3 * self.latency):
            return
        if host in self.refuse_connect:
            sock.sendall(Response(self.refuse_connect[host], content_type=None).head())
            return
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if host in self.hang_tls:
            self._hold(sock)
            return
        issuer = self.pki.trusted
        if host in self.foreign_issuer:
            issuer = self.pki.untrusted
        elif host in self.via_intermediate:
            issuer = self.pki.intermediate
        context = issuer.server_context(self.cert_names.get(host, host), host in self.expired_certs)
        self._serve_tls(sock, context, "proxy", host, int(port))

    def _direct_connection(self, sock: socket.socket) -> None:
        with self._tracked(sock):
            sock.settimeout(IO_TIMEOUT)
            context = self.pki.trusted.server_context("localhost")
            self._serve_tls(sock, context, "direct", "localhost", self.direct_port)

    def _tls_front(self, sock: socket.socket, context: ssl.SSLContext) -> None:
        """TLS ends here; what is inside goes to the proxy and back, byte for byte."""
        with sock, self._tracked(sock):
            sock.settimeout(IO_TIMEOUT)
            try:
                tls = context.wrap_socket(sock, server_side=True)
            except OSError:
                return  # the client refused the certificate
            with tls, self._tracked(tls), socket.create_connection(
                    ("127.0.0.1", self._servers[0].port), timeout=IO_TIMEOUT) as upstream:
                upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with contextlib.suppress(OSError):
                    while not self._stop.is_set():
                        ready = [] if tls.pending() else select.select([tls, upstream], [], [],
                                                                       0.2)[0]
                        if tls.pending() or tls in ready:
                            data = tls.recv(65536)
                            if not data:
                                return
                            upstream.sendall(data)
                        if upstream in ready:
                            data = upstream.recv(65536)
                            if not data:
                                return
                            tls.sendall(data)

    def _plain_connection(self, sock: socket.socket, host: str) -> None:
        with sock, self._tracked(sock):
            sock.settimeout(IO_TIMEOUT)
            self._serve_http(sock, "upstream", host, 443)

    def _serve_tls(self, sock, context, via: str, host: str, port: int) -> None:
        try:
            tls = context.wrap_socket(sock, server_side=True)
        except OSError:
            return  # the client gave up on the handshake, e.g. untrusted certificate
        with tls, self._tracked(tls):
            self._serve_http(tls, via, host, port)

    def _serve_http(self, stream, via: str, host: str, port: int) -> None:
        rfile = stream.makefile("rb")

        def send_continue():
            stream.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

        while not self._stop.is_set():
            try:
                parsed = _read_request(rfile, send_continue)
            except ValueError as error:
                self._problem(f"{host}: malformed request: {error}")
                return
            except OSError:
                return
            if parsed is None:
                return
            method, target, headers, body = parsed
            arrived = time.monotonic()  # the fake's own time is part of the simulated round trip
            with self._lock:
                request = Request(via, host, port, method, target, headers, body,
                                  _read(self._stdout_file) if self._stdout_file else None,
                                  arrived)
                self.requests.append(request)
            answer = self._answer(request)
            if self.latency and self._pause_until(arrived + self.latency):
                return
            if answer.delay and self._stop.wait(answer.delay):
                return
            try:
                if answer.cut is Cut.BEFORE_STATUS:
                    return self._break_off(stream, answer.reset)
                if answer.endless_header:
                    return self._send_endless_header(stream, answer)
                stream.sendall(answer.head())
                if answer.stall:
                    self._hold(stream)
                    return
                if answer.cut is Cut.AFTER_HEAD:
                    return self._break_off(stream, answer.reset)
                if answer.cut is Cut.MID_BODY:
                    stream.sendall(answer.body[:len(answer.body) // 2])
                    return self._break_off(stream, answer.reset)
                if answer.trickle:
                    for index in range(len(answer.body)):
                        if self._stop.wait(answer.trickle):
                            return
                        stream.sendall(answer.body[index:index + 1])
                    continue
                stream.sendall(answer.body)
            except OSError:
                return
            if (request.header("Connection") or "").lower() == "close":
                return

    def _answer(self, request: Request) -> Response:
        where = f"{request.method} https://{request.authority}{request.path}"
        if request.header("Host") != request.authority:
            self._problem(f"{where}: Host header is {request.header('Host')!r}")
        site = self.sites.get(request.host)
        if site is None:
            self._problem(f"{where}: unexpected host")
            return Response(502, b"no such host in this simulation\n")
        try:
            return site.handle(request)
        except BadRequest as error:
            self._problem(f"{where}: {error}")
            return Response(400, b'{"status":"ERROR","message":"rejected by the simulation"}',
                            "application/json")
        except Exception:  # a broken fake must not hang the run
            self._problem(f"{where}: fake crashed\n{traceback.format_exc()}")
            return Response(500, b"fake crashed\n")

    def _break_off(self, stream, reset: bool) -> None:
        """End the connection; the caller's close sends the FIN, or a reset."""
        if reset:
            # A reset makes the client drop what it has received but not yet read: wait until it
            # has read all that was sent, so that the break comes at the chosen point on a
            # machine of any speed.
            self._wait_until_read(stream)
            # Zero linger: close() discards what is unsent and answers with RST.
            stream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif isinstance(stream, ssl.SSLSocket):
            # A TLS close alert first, as a server closing its end on purpose sends.
            with contextlib.suppress(OSError, ValueError):
                stream.unwrap()

    def _wait_until_read(self, sock) -> None:
        """Waits until nothing sent on `sock` is left unread by its peer on loopback: neither in
        its own send queue nor in the peer's receive queue (the kernel's /proc/net/tcp)."""
        try:
            ours, peer = (_proc_net_tcp_address(*sock.getsockname()),
                          _proc_net_tcp_address(*sock.getpeername()))
        except OSError:
            return  # the client has gone already: nothing is left for it to read
        deadline = time.monotonic() + HOLD_LIMIT
        while not self._stop.is_set() and time.monotonic() < deadline:
            queues = _tcp_queues()
            if (queues.get((ours, peer), (0, 0))[0] == 0
                    and queues.get((peer, ours), (0, 0))[1] == 0):
                return
            self._stop.wait(0.005)

    def _pause_until(self, deadline: float) -> bool:
        """Waits until time.monotonic() reaches `deadline`; True if the network closed."""
        # Event.wait wakes a fraction of a millisecond late; the last millisecond is waited out
        # in short steps, so that the latency injected is the latency asked for.
        if self._stop.wait(max(0.0, deadline - time.monotonic() - 0.001)):
            return True
        while time.monotonic() < deadline:
            time.sleep(0)
        return self._stop.is_set()

    def _send_endless_header(self, stream, answer: Response) -> None:
        """The status line, then a header line a byte at a time until the client leaves."""
        stream.sendall(answer.head().split(b"\r\n")[0] + b"\r\nX-Padding: ")
        deadline = time.monotonic() + HOLD_LIMIT
        while not self._stop.wait(answer.endless_header) and time.monotonic() < deadline:
            stream.sendall(b"a")

    def _hold(self, sock) -> None:
        """Keep a connection open and silent until the client leaves."""
        deadline = time.monotonic() + HOLD_LIMIT
        sock.settimeout(0.2)
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                if not sock.recv(4096):
                    return
            except TimeoutError:
                continue
            except OSError:
                return


def _proc_net_tcp_address(host: str, port: int) -> str:
    """An IPv4 address and port as /proc/net/tcp writes them: the address as a host-order word."""
    return f"{struct.unpack('=I', socket.inet_aton(host))[0]:08X}:{port:04X}"


def _tcp_queues() -> dict[tuple[str, str], tuple[int, int]]:
    """(local, remote) of every IPv4 TCP socket of this network namespace: (send queue, receive
    queue) in bytes; the send queue counts what the peer has not acknowledged."""
    queues = {}
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            sent, received = fields[4].split(":")
            queues[(fields[1], fields[2])] = (int(sent, 16), int(received, 16))
    return queues


def _read(path: Path) -> bytes:
    return path.read_bytes() if path.exists() else b""


def _write_env_file(workdir: Path, env_file) -> None:
    path = workdir / ".env"
    if env_file is EnvFile.MISSING:
        return
    if env_file is EnvFile.DIRECTORY:
        path.mkdir()
    elif env_file is EnvFile.FIFO:
        os.mkfifo(path)
    elif env_file is EnvFile.ENDLESS:
        path.symlink_to("/dev/zero")
    elif isinstance(env_file, bytes):
        path.write_bytes(env_file)
    else:
        path.write_text(json.dumps(env_file, ensure_ascii=False), encoding="utf-8")


def internet(porkbun: Porkbun, address: Response | Site, pki: Pki | None = None) -> Simnet:
    """A network with the address service and the Porkbun API on it."""
    net = Simnet(pki)
    net.serve(ADDRESS_HOST, address if isinstance(address, Site) else address_site(address))
    net.serve(PORKBUN_HOST, porkbun)
    return net
