#!/usr/bin/env python3
"""Run addrsync once against a simulated internet on 127.0.0.1.

    python3 tools/demo.py BINARY

The address service and the Porkbun API are fakes behind a local proxy with
certificates from a throw-away CA; the account and its domains come from
tools/demo.env.  The program's own output goes straight to the terminal;
afterwards the requests the fakes received are listed (method and URL only,
never the keys).  Exits with the program's exit status.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import simnet  # noqa: E402
from simnet import record  # noqa: E402

SAMPLE_ENV = ROOT / "tools" / "demo.env"
ADDRESS = "1.2.3.4"
OLD = "5.6.7.8"

ZONES = {
    "example.com": [
        record("1001", "example.com", OLD),
        record("1002", "www.example.com", OLD),
        record("1003", "example.com", "2001:db8::7", "AAAA"),
        record("1004", "example.com", "mail.example.com", "MX"),
    ],
    "example.net": [record("2001", "home.example.net", ADDRESS)],
    "example.org": [
        record("3001", "vpn.example.org", OLD),
        record("3002", "example.org", "v=spf1 -all", "TXT"),
    ],
}


def header(net: simnet.Simnet, binary: Path) -> str:
    return "\n".join([
        "addrsync demo: a simulated internet on 127.0.0.1",
        f"  address service  https://{simnet.ADDRESS_HOST}/ answers {ADDRESS}",
        f"  Porkbun API v3   https://{simnet.PORKBUN_HOST}/ holds {', '.join(ZONES)}; like the "
        f"real one it refuses a request less than {simnet.PROVIDER_SPACING:g} s after the last",
        f"  reached through  HTTPS_PROXY={net.proxy_url}, trusting a throw-away CA (SSL_CERT_FILE)",
        f"running {binary} with {SAMPLE_ENV.relative_to(ROOT)} as .env",
        "-" * 72,
    ])


def summary(net: simnet.Simnet, result: simnet.RunResult, secrets: list[str]) -> str:
    lines = ["-" * 72, f"exit status {result.code} after {result.elapsed:.1f} s",
             "requests the fake services received (arrival, by the fakes' clock):"]
    first = result.requests[0].arrived if result.requests else 0.0
    lines += [f"  +{r.arrived - first:6.3f} s  {r.method:<4} https://{r.authority}{r.path}"
              for r in result.requests]
    refused = net.sites[simnet.PORKBUN_HOST].refused
    if refused:
        lines.append(f"requests the provider refused for coming too soon: {len(refused)}")
    if net.problems:
        lines.append("requests the fakes found wrong:")
        lines += [f"  {_redact(problem, secrets)}" for problem in net.problems]
    return "\n".join(lines)


def _redact(text: str, secrets: list[str]) -> str:
    for secret in secrets:
        text = text.replace(secret, "***")
    return text


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary = Path(argv[1]).resolve()
    if not os.access(binary, os.X_OK) or binary.is_dir():
        print(f"demo: {binary} is not an executable file", file=sys.stderr)
        return 2
    account = json.loads(SAMPLE_ENV.read_text())
    porkbun = simnet.Porkbun(account["apikey"], account["secretapikey"], ZONES)
    with simnet.internet(porkbun, simnet.text(ADDRESS)) as net:
        print(header(net, binary), flush=True)
        result = net.run(binary, SAMPLE_ENV.read_bytes(), {"TZ": os.environ.get("TZ")},
                         timeout=60, capture=False)
        print(summary(net, result, [account["apikey"], account["secretapikey"]]))
    return result.code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
