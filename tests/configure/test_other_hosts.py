#!/usr/bin/env python3
"""A tree configured for other hosts talks to those hosts, and to no others.

    test_other_hosts.py --source DIR --build DIR --e2e TEST_E2E_PY

Configures and builds the program with another address URL and provider endpoint than the
built-in ones, then runs a few end-to-end cases against fakes standing in for those hosts. A
built-in host left anywhere in the program would be tunnelled to, and fail the cases.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

ADDRESS_URL = "https://ip.example.net/"
PROVIDER_ENDPOINT = "https://dns.example.org"
CASES = [
    "HappyPath.test_three_domains",
    "AddressAnswer.test_status",
    "Exchange.test_certificate_for_another_name",
    "ProviderFailure.test_second_edit_of_a_domain_fails",
    "SmallLimits.test_answer_size",
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--e2e", required=True)
    args = parser.parse_args()
    # Without sanitizers or optimisation: the quickest build of the same code.
    subprocess.run(["cmake", "-S", args.source, "-B", args.build, "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DADDRSYNC_ADDRESS_URL={ADDRESS_URL}",
                    f"-DADDRSYNC_PROVIDER_ENDPOINT={PROVIDER_ENDPOINT}"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "--target", "addrsync",
                    "addrsync_short_spacing", "addrsync_small_limits", "addrsync_long_spacing",
                    "addrsync_short_idle",
                    "-j", str(len(os.sched_getaffinity(0)))],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    environment = {**os.environ, "SIMNET_ADDRESS_URL": ADDRESS_URL,
                   "SIMNET_PROVIDER_ENDPOINT": PROVIDER_ENDPOINT}
    run = subprocess.run([sys.executable, args.e2e,
                          "--addrsync", os.path.join(args.build, "addrsync"),
                          "--addrsync-short-spacing", os.path.join(args.build,
                                                                   "addrsync_short_spacing"),
                          "--addrsync-long-spacing", os.path.join(args.build,
                                                                  "addrsync_long_spacing"),
                          "--addrsync-small-limits", os.path.join(args.build,
                                                                  "addrsync_small_limits"),
                          "--addrsync-short-idle", os.path.join(args.build, "addrsync_short_idle"),
                          *CASES], env=environment, stdin=subprocess.DEVNULL, check=False)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
