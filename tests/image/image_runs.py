"""The account, the zones and the outcomes the image tests run the program with."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from simnet import ADDRESS_HOST, Response, record, status_report  # noqa: E402
from test_e2e import IP, OLD, config, edit, get, retrieve  # noqa: E402

ZONES = {"example.com": [record("1", "www.example.com", OLD), record("2", "example.com", IP)],
         "example.net": [record("3", "home.example.net", OLD)]}
ACCOUNT = config("example.com", "example.net")
OUTPUT = [f"SERVER IP: {IP}", "checking example.com", "UPDATED www.example.com",
          "checking example.net", "UPDATED home.example.net"]
REQUESTS = [get(), retrieve("example.com"), edit("example.com", "1", "www"),
            retrieve("example.net"), edit("example.net", "3", "home")]
# What a provider that is down answers.
FAILING = Response(500, b"down for maintenance\n")
FAILURE = status_report(500, "down for maintenance\n")
UNKNOWN_ISSUER = (f'Get "https://{ADDRESS_HOST}/": '
                  "SSL certificate problem: unable to get local issuer certificate")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # libcurl's CA file on Debian, the image's too
