#!/usr/bin/env python3
"""Configure-time refusal of a body limit the target cannot hold.

    test_body_limit.py --source DIR --processor P --size-t-bytes N -- CMAKE_ARGS...

Configures the project (without tests) for the same target as the calling build, with limits
at and past the largest that the target's size_t and curl_off_t hold: the largest must be
accepted, anything past it refused at configure time with a message that says so, rather
than wrapped at build time (4294967296 would become 0 on a 32-bit size_t). One build tree is
configured again for each limit, as a user corrects a setting: what the first configure found
out about the compiler and the libraries does not depend on the limit.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile

CURL_OFF_T_BYTES = 8  # curl_off_t is 64-bit on every Debian architecture


def configure(source: str, build: str, cmake_args: list[str],
              limit: str) -> subprocess.CompletedProcess:
    return subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF",
                           f"-DADDRSYNC_MAX_BODY_BYTES={limit}", *cmake_args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=False, timeout=120)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--processor", required=True)
    parser.add_argument("--size-t-bytes", type=int, required=True)
    args, cmake_args = parser.parse_known_args()
    cmake_args = [arg for arg in cmake_args if arg != "--"]

    largest = min(2 ** (8 * args.size_t_bytes) - 1, 2 ** (8 * CURL_OFF_T_BYTES - 1) - 1)
    too_large = ("does not fit this target ({processor}, {size_t}-byte size_t, "
                 "{curl_off_t}-byte curl_off_t): the largest it can hold is {largest}")
    not_decimal = "must be a decimal number of bytes, not \"{limit}\""
    cases = [  # limit, None if accepted or the end of the refusal after "ADDRSYNC_MAX_BODY_BYTES"
        (str(largest), None),
        (str(largest + 1), too_large),
        (str(10 ** 20), too_large),  # past what CMake's own arithmetic holds
        ("0100", not_decimal),       # C++ would read it as octal 64
        ("64MiB", not_decimal),
    ]
    failures = []
    build = tempfile.TemporaryDirectory(prefix="addrsync-limit-")
    for limit, refusal in cases:
        result = configure(args.source, build.name, cmake_args, limit)
        # CMake wraps and indents a message: compare with the line breaks taken out.
        output = " ".join((result.stdout + result.stderr).split())
        if refusal is None:
            if result.returncode != 0:
                failures.append(f"{limit}: refused (status {result.returncode}):\n{output}")
            continue
        prefix = f"ADDRSYNC_MAX_BODY_BYTES={limit} " if refusal is too_large else \
            "ADDRSYNC_MAX_BODY_BYTES "
        expected = prefix + refusal.format(processor=args.processor, size_t=args.size_t_bytes,
                                           curl_off_t=CURL_OFF_T_BYTES, largest=largest,
                                           limit=limit)
        if result.returncode != 1 or expected not in output:
            failures.append(f"{limit}: status {result.returncode}, expected 1 and "
                            f"\"{expected}\" in:\n{output}")
    build.cleanup()
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
